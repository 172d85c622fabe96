import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// The tests run beside the rest of the suite on a busy machine: wait longer than the default second.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.kelShell;
});
