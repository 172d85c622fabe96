import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { loadVietnamese } from '../i18n/vietnamese';

// The tests run beside the rest of the suite on a busy machine: wait longer than the default second.
configure({ asyncUtilTimeout: 5000 });

// The window loads the Vietnamese texts before it turns Vietnamese; the tests switch languages at will.
await loadVietnamese();

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.kelShell;
});
