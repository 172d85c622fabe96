import { describe, expect, it } from 'vitest';
import { dropEditorCancellations } from './editorLoader';

const rejection = (reason: unknown) => Object.assign(new Event('unhandledrejection', { cancelable: true }), { reason });

describe('editor loader', () => {
  it("drops the editor's cancelled clipboard writes and leaves every other rejection reported", () => {
    dropEditorCancellations(window);
    const cancelled = Object.assign(new Error('Canceled'), { name: 'Canceled' });
    const cases: [unknown, boolean][] = [
      [cancelled, true],
      [new Error('Network down'), false],
      [null, false],
      ['Canceled', false],
    ];
    for (const [reason, dropped] of cases) {
      const event = rejection(reason);
      window.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(dropped);
    }
  });
});
