import { describe, expect, it } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { confirmProfileDeletion } from './profileActions';

describe('deleting a profile', () => {
  it('asks through the shell with a warning dialog', async () => {
    const shell = installFakeShell();
    expect(await confirmProfileDeletion('Lab')).toBe(true);
    expect(shell.dialog.confirm).toHaveBeenCalledWith('This will permanently delete "Lab" and clear all cached data.', {
      title: 'Delete profile?',
      kind: 'warning',
    });
  });
});
