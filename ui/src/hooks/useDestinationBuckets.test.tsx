import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell } from '../test/fakeShell';
import { useDestinationBuckets } from './useDestinationBuckets';

function backEnd() {
  const answers: { profileId: string; answer: ReturnType<typeof deferred<string[]>> }[] = [];
  const shell = installFakeShell({
    list_destination_buckets: (args) => {
      const answer = deferred<string[]>();
      answers.push({ profileId: args.profileId as string, answer });
      return answer.promise;
    },
  });
  // The shell is reached asynchronously, so a call is answered once it has arrived.
  const answer = async (call: number, names: string[]) => {
    await waitFor(() => expect(answers.length).toBeGreaterThan(call));
    await act(async () => answers[call].answer.resolve(names));
  };
  return { shell, answers, answer };
}

describe('useDestinationBuckets', () => {
  it('shows nothing of another profile while its list loads, drops a late answer and keeps the list for a new key', async () => {
    const { answers, answer } = backEnd();
    const onListed = vi.fn();
    const hook = renderHook(({ profileId, key }) => useDestinationBuckets(profileId, { key, onListed }), {
      initialProps: { profileId: 'A', key: 'r1' },
    });
    expect(hook.result.current).toEqual({ buckets: [], loading: true, error: '' });
    await answer(0, ['a1']);
    expect(hook.result.current).toEqual({ buckets: ['a1'], loading: false, error: '' });

    hook.rerender({ profileId: 'B', key: 'r1' });
    expect(hook.result.current).toEqual({ buckets: [], loading: true, error: '' });
    hook.rerender({ profileId: 'C', key: 'r1' });
    await answer(1, ['b1']);
    expect(hook.result.current.buckets).toEqual([]);
    await answer(2, ['c1']);
    expect(hook.result.current).toEqual({ buckets: ['c1'], loading: false, error: '' });

    hook.rerender({ profileId: 'C', key: 'r2' });
    expect(hook.result.current).toEqual({ buckets: ['c1'], loading: true, error: '' });
    await answer(3, ['c1', 'c2']);
    expect(hook.result.current).toEqual({ buckets: ['c1', 'c2'], loading: false, error: '' });

    expect(answers.map((a) => a.profileId)).toEqual(['A', 'B', 'C', 'C']);
    expect(onListed.mock.calls).toEqual([[['a1']], [['c1']], [['c1', 'c2']]]);
  });

  it('asks nothing without a profile and turns a refusal into one sentence', async () => {
    const { shell, answers } = backEnd();
    const onFailed = vi.fn();
    const hook = renderHook(({ profileId }) => useDestinationBuckets(profileId, { onFailed }), {
      initialProps: { profileId: null as string | null },
    });
    expect(hook.result.current).toEqual({ buckets: [], loading: false, error: '' });
    expect(shell.calls).toEqual([]);

    hook.rerender({ profileId: 'A' });
    await waitFor(() => expect(answers).toHaveLength(1));
    await act(async () => answers[0].answer.reject('Access denied.'));
    const error = 'Could not list buckets: Access denied.';
    expect(hook.result.current).toEqual({ buckets: [], loading: false, error });
    expect(onFailed.mock.calls).toEqual([[error]]);
  });
});
