import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useProfileStore } from '../stores/profileStore';
import { useToastStore } from '../stores/toastStore';
import { deferred, installFakeShell } from '../test/fakeShell';
import { type BucketAction, BucketActionDialog } from './BucketActionDialog';

const policyAction: BucketAction = { mode: 'policy', bucket: 'photos', region: 'eu-west-1', profileId: 'A' };

beforeEach(() => {
  useProfileStore.setState({ activeProfileId: 'A' });
  useToastStore.getState().clearToasts();
});

describe('bucket action dialog', () => {
  it('deletes only after the exact name is typed, sending it as confirmation', async () => {
    const shell = installFakeShell({ delete_bucket: () => null });
    let closed = false;
    render(
      <BucketActionDialog
        action={{ mode: 'delete', bucket: 'photos', region: 'eu-west-1', profileId: 'A' }}
        onClose={() => {
          closed = true;
        }}
      />,
    );
    const button = screen.getByRole('button', { name: 'Delete' }) as HTMLButtonElement;
    const field = screen.getByLabelText('Type the bucket name to confirm');
    fireEvent.change(field, { target: { value: 'Photos' } });
    expect(button.disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'photos' } });
    expect(button.disabled).toBe(false);
    fireEvent.click(button);
    await waitFor(() => expect(closed).toBe(true));
    expect(shell.calls).toEqual([
      {
        command: 'delete_bucket',
        args: { expectedProfileId: 'A', bucketName: 'photos', bucketRegion: 'eu-west-1', confirmation: 'photos' },
      },
    ]);
    expect(useToastStore.getState().toasts[0]).toMatchObject({ type: 'success', message: 'Deleted bucket photos' });
  });

  it('removes the policy with null when the field is cleared, sending the loaded policy as expected', async () => {
    const loaded = '{"Version":"2012-10-17","Statement":[]}';
    const shell = installFakeShell({ get_bucket_policy: () => loaded, put_bucket_policy: () => null });
    render(<BucketActionDialog action={policyAction} onClose={() => undefined} />);
    const field = (await screen.findByLabelText('Policy JSON')) as HTMLTextAreaElement;
    await waitFor(() => expect(field.value).toBe(loaded));
    fireEvent.change(field, { target: { value: '  ' } });
    fireEvent.change(screen.getByLabelText('Type the bucket name to confirm'), { target: { value: 'photos' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remove policy' }));
    await waitFor(() => expect(shell.calls.some((c) => c.command === 'put_bucket_policy')).toBe(true));
    expect(shell.calls.at(-1)!.args).toMatchObject({ policy: null, expectedPolicy: loaded });
  });

  it('refuses a policy that is not a JSON object before sending', async () => {
    const shell = installFakeShell({ get_bucket_policy: () => null });
    render(<BucketActionDialog action={policyAction} onClose={() => undefined} />);
    const field = await screen.findByLabelText('Policy JSON');
    await waitFor(() => expect((field as HTMLTextAreaElement).disabled).toBe(false));
    fireEvent.change(field, { target: { value: '[1]' } });
    fireEvent.change(screen.getByLabelText('Type the bucket name to confirm'), { target: { value: 'photos' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save policy' }));
    expect(await screen.findByText('Enter a valid JSON policy object.')).toBeTruthy();
    expect(shell.calls.map((c) => c.command)).toEqual(['get_bucket_policy']);
  });

  it('drops a policy answer for a dialog that was closed meanwhile', async () => {
    const first = deferred<string | null>();
    let n = 0;
    installFakeShell({ get_bucket_policy: () => (n++ === 0 ? first.promise : null) });
    const view = render(<BucketActionDialog action={policyAction} onClose={() => undefined} />);
    view.rerender(<BucketActionDialog action={null} onClose={() => undefined} />);
    view.rerender(<BucketActionDialog action={{ ...policyAction, bucket: 'other' }} onClose={() => undefined} />);
    const field = (await screen.findByLabelText('Policy JSON')) as HTMLTextAreaElement;
    await waitFor(() => expect(field.disabled).toBe(false));
    await act(async () => first.resolve('{"old":true}'));
    expect(field.value).toBe('');
  });

  it('keeps a failure in the dialog and a profile switch refuses the call', async () => {
    const shell = installFakeShell({ create_bucket: () => Promise.reject('S3 error: BucketAlreadyExists') });
    render(<BucketActionDialog action={{ mode: 'create', region: 'us-east-1', profileId: 'A' }} onClose={() => undefined} />);
    fireEvent.change(screen.getByLabelText('Bucket name'), { target: { value: ' new-bucket ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    expect(await screen.findByText('S3 error: BucketAlreadyExists')).toBeTruthy();
    expect(shell.calls[0].args).toMatchObject({ bucketName: 'new-bucket', region: 'us-east-1' });
    useProfileStore.setState({ activeProfileId: 'B' });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    expect(await screen.findByText('The active profile changed. Select the items again.')).toBeTruthy();
    expect(shell.calls).toHaveLength(1);
  });
});
