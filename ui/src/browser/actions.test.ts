import { beforeEach, describe, expect, it } from 'vitest';
import { useProfileStore } from '../stores/profileStore';
import { installFakeShell } from '../test/fakeShell';
import { expandForDelete, pasteItems } from './actions';

beforeEach(() => useProfileStore.setState({ activeProfileId: 'A' }));

const item = (key: string, profileId = 'A') => ({ profileId, bucket: 'b', region: 'r', key, isFolder: key.endsWith('/') });
const place = (prefix: string) => ({ bucket: 'b', region: 'r', prefix });

describe('pasteItems', () => {
  it('leaves a cut item pasted into its own folder untouched and moves the others', async () => {
    const shell = installFakeShell({ move_object: () => null });
    const count = await pasteItems([item('a/f.txt'), item('x/g.txt')], 'move', place('a/'));
    expect(count).toBe(1);
    expect(shell.calls.map((c) => [c.command, c.args.sourceKey, c.args.destinationKey])).toEqual([
      ['move_object', 'x/g.txt', 'a/g.txt'],
    ]);
  });

  it('copies an item onto itself beside it under a time-stamped name', async () => {
    const shell = installFakeShell({ copy_object: () => null });
    await pasteItems([item('a/f.txt')], 'copy', place('a/'), () => 42);
    expect(shell.calls[0].args).toMatchObject({ sourceKey: 'a/f.txt', destinationKey: 'a/f-42.txt', expectedProfileId: 'A' });
  });

  it.each(['a/', 'a/b/'])('refuses a folder pasted into %s before any call', async (prefix) => {
    const shell = installFakeShell({ copy_object: () => null, move_object: () => null });
    for (const mode of ['copy', 'move'] as const) {
      await expect(pasteItems([item('a/')], mode, place(prefix))).rejects.toThrow(
        'A folder cannot be pasted into itself or into one of its own folders.',
      );
    }
    expect(shell.calls).toEqual([]);
  });

  it('runs five at a time and stops after the batch that failed', async () => {
    let running = 0;
    let most = 0;
    const shell = installFakeShell({
      copy_object: async (args) => {
        running++;
        most = Math.max(most, running);
        await new Promise((resolve) => setTimeout(resolve, 5));
        running--;
        if (args.sourceKey === 'x/3') throw 'Access Denied: no';
        return null;
      },
    });
    const items = Array.from({ length: 12 }, (_, i) => item(`x/${i}`));
    await expect(pasteItems(items, 'copy', place('a/'))).rejects.toBe('Access Denied: no');
    expect(most).toBe(5);
    expect(shell.calls).toHaveLength(5);
  });

  it('refuses an item of another profile before sending', async () => {
    const shell = installFakeShell({ copy_object: () => null });
    await expect(pasteItems([item('x/f', 'B')], 'copy', place('a/'))).rejects.toThrow(
      'The active profile changed. Copy or select the items again.',
    );
    expect(shell.calls).toEqual([]);
  });
});

describe('expandForDelete', () => {
  it('lists a folder completely, its own key after its contents, and keeps objects as they are', async () => {
    const pages: Record<string, unknown> = {
      '': { objects: [{ key: 'd/1' }, { key: 'd/e/2' }], common_prefixes: [], next_continuation_token: 't1' },
      t1: { objects: [{ key: 'd/3' }], common_prefixes: [] },
    };
    const shell = installFakeShell({ list_objects: (args) => pages[(args.continuationToken as string) ?? ''] });
    expect(await expandForDelete('b', 'r', ['d/', 'top.txt'], 'A')).toEqual(['d/1', 'd/e/2', 'd/3', 'd/', 'top.txt']);
    expect(shell.calls[0].args).toMatchObject({ prefix: 'd/', delimiter: '', bypassCache: true });
  });

  it.each([
    ['a repeated token', () => ({ objects: [{ key: 'd/x' }], common_prefixes: [], next_continuation_token: 'same' })],
    ['a truncated page without a token', () => ({ objects: [], common_prefixes: [], is_truncated: true })],
  ])('refuses %s and deletes nothing', async (_, page) => {
    installFakeShell({ list_objects: page });
    await expect(expandForDelete('b', 'r', ['d/'], 'A')).rejects.toThrow(
      'Could not list all objects in d/. Nothing was deleted. Folder listing is incomplete or exceeds the safety limit. Select a smaller prefix.',
    );
  });

  it('stops when the profile changes while listing', async () => {
    installFakeShell({
      list_objects: () => {
        useProfileStore.setState({ activeProfileId: 'B' });
        return { objects: [], common_prefixes: [] };
      },
    });
    await expect(expandForDelete('b', 'r', ['d/'], 'A')).rejects.toThrow('The active profile changed. Nothing was deleted.');
  });

  it('refuses more than 100,000 keys for the whole selection', async () => {
    let n = 0;
    installFakeShell({
      list_objects: () => ({
        objects: Array.from({ length: 1000 }, () => ({ key: `d/${n++}` })),
        common_prefixes: [],
        next_continuation_token: `t${n}`,
      }),
    });
    await expect(expandForDelete('b', 'r', ['d/'], 'A')).rejects.toThrow('Nothing was deleted.');
    expect(n).toBeLessThanOrEqual(101_000);
  });
});
