import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useProfileStore } from '../stores/profileStore';
import { installFakeShell } from '../test/fakeShell';
import { ObjectViewer } from './ObjectViewer';

// The real editor comes from the application's embedded files, which a test page does not serve.
vi.mock('./CodeEditor', () => ({
  CodeEditor: ({ value, readOnly, onChange }: { value: string; readOnly: boolean; onChange(v: string): void }) => (
    <textarea aria-label="editor" value={value} readOnly={readOnly} onChange={(e) => onChange(e.target.value)} />
  ),
}));

beforeEach(() => useProfileStore.setState({ activeProfileId: 'A' }));

function open(key = 'notes.txt', size = 10) {
  const onSave = vi.fn();
  render(<ObjectViewer open onClose={() => {}} bucketName="b" bucketRegion="r" objectKey={key} objectSize={size} startInEditMode onSave={onSave} />);
  return onSave;
}

describe('ObjectViewer', () => {
  it('saves twice in a row, each time with the ETag the last save returned', async () => {
    let etag = 0;
    const shell = installFakeShell({
      get_object_metadata: () => ({ content_type: 'text/plain', size: 5 }),
      get_object_content: () => ({ content: 'hello', e_tag: '"e0"', profile_id: 'A' }),
      put_object_content: () => `"e${++etag}"`,
    });
    const onSave = open();
    const editor = await screen.findByLabelText('editor');
    fireEvent.change(editor, { target: { value: 'hello 1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(onSave).toHaveBeenCalledTimes(1));
    fireEvent.change(editor, { target: { value: 'hello 2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(onSave).toHaveBeenCalledTimes(2));
    const saves = shell.calls.filter((c) => c.command === 'put_object_content').map((c) => [c.args.content, c.args.expectedEtag, c.args.expectedProfileId]);
    expect(saves).toEqual([
      ['hello 1', '"e0"', 'A'],
      ['hello 2', '"e1"', 'A'],
    ]);
    expect(shell.calls.find((c) => c.command === 'get_object_content')?.args.maxBytes).toBe(2 * 1024 * 1024);
  });

  it('keeps the edits and shows the refusal when the object changed meanwhile', async () => {
    const conflict = 'S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving.';
    installFakeShell({
      get_object_metadata: () => ({ content_type: 'text/plain', size: 5 }),
      get_object_content: () => ({ content: 'hello', e_tag: '"e0"', profile_id: 'A' }),
      put_object_content: () => {
        throw conflict;
      },
    });
    open();
    const editor = await screen.findByLabelText('editor');
    fireEvent.change(editor, { target: { value: 'mine' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    expect(await screen.findByText(conflict)).toBeTruthy();
    expect((editor as HTMLTextAreaElement).value).toBe('mine');
  });

  it('reloads the server text after a conflict with the edits on the clipboard, and after a discard', async () => {
    let server = 'hello';
    const shell = installFakeShell({
      get_object_metadata: () => ({ content_type: 'text/plain', size: 5 }),
      get_object_content: () => ({ content: server, e_tag: `"${server}"`, profile_id: 'A' }),
      put_object_content: () => {
        throw 'S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving.';
      },
    });
    open();
    fireEvent.change(await screen.findByLabelText('editor'), { target: { value: 'mine' } });
    server = 'theirs';
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Reload from server' }));
    await waitFor(() => expect((screen.getByLabelText('editor') as HTMLTextAreaElement).value).toBe('theirs'));
    expect(shell.clipboard.writeText).toHaveBeenCalledWith('mine');
    expect((screen.getByLabelText('editor') as HTMLTextAreaElement).readOnly).toBe(false);
    // Discarding shows what the server holds now, not the text the edits started from.
    fireEvent.change(screen.getByLabelText('editor'), { target: { value: 'draft' } });
    server = 'newest';
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Discard changes' }));
    await waitFor(() => expect((screen.getByLabelText('editor') as HTMLTextAreaElement).value).toBe('newest'));
    expect((screen.getByLabelText('editor') as HTMLTextAreaElement).readOnly).toBe(true);
  });

  it('holds the user on the file only while edits are unsaved', async () => {
    installFakeShell({
      get_object_metadata: () => ({ content_type: 'text/plain', size: 5 }),
      get_object_content: () => ({ content: 'hello', e_tag: '"e0"', profile_id: 'A' }),
      put_object_content: () => '"e1"',
    });
    const navigation = { index: 0, total: 2, hasPrevious: false, hasNext: true, busy: false, error: null, navigate: vi.fn() };
    render(<ObjectViewer open onClose={() => {}} bucketName="b" bucketRegion="r" objectKey="notes.txt" objectSize={5} startInEditMode navigation={navigation} />);
    fireEvent.change(await screen.findByLabelText('editor'), { target: { value: 'hello 1' } });
    const next = () => screen.getByRole('button', { name: 'Next file' }) as HTMLButtonElement;
    expect(screen.getByText('Finish editing before navigating.')).toBeTruthy();
    expect(next().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    await waitFor(() => expect(next().disabled).toBe(false));
    expect(screen.queryByText('Finish editing before navigating.')).toBeNull();
  });

  it('cannot save a text loaded without an ETag and says why', async () => {
    installFakeShell({
      get_object_metadata: () => ({ content_type: null, size: 5 }),
      get_object_content: () => ({ content: 'hello', e_tag: null, profile_id: 'A' }),
    });
    open('README');
    fireEvent.change(await screen.findByLabelText('editor'), { target: { value: 'changed' } });
    expect(screen.getByText('This provider did not return an ETag. Download or copy the text to edit it safely.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Save Changes' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('does not download a text larger than the preview limit', async () => {
    const shell = installFakeShell({ get_object_metadata: () => ({ content_type: 'text/plain', size: 3_000_000 }) });
    open('big.log', 3_000_000);
    expect(
      await screen.findByText('File is too large to preview (2.86 MB). Increase the 2 MB text preview limit in Settings or download it.'),
    ).toBeTruthy();
    expect(shell.calls.map((c) => c.command)).toEqual(['get_object_metadata']);
  });
});
