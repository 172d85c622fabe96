import { Button } from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n';
import { syncJobsApi } from '../lib/api';
import { toast } from '../stores/toastStore';
import { PlanEditor } from './PlanEditor';
import { planFromFolderSync, type FolderSyncChoice } from './planRules';
import type { ConnectionView, JobSpec } from './types';

/** Opens the plan editor with what the folder-sync dialog has chosen. */
export function SaveAsPlanButton({ choice, disabled }: { choice: FolderSyncChoice; disabled?: boolean }) {
  const t = useT();
  const [editing, setEditing] = useState<{ spec: JobSpec; connections: ConnectionView[] } | null>(null);
  const open = async () => {
    const connections = await syncJobsApi.listConnections().catch(() => []);
    setEditing({ spec: planFromFolderSync(choice), connections });
  };
  return (
    <>
      <Button onClick={() => void open()} disabled={disabled}>
        {t('Save as a backup plan…')}
      </Button>
      {editing ? (
        <PlanEditor
          plan={null}
          initialSpec={editing.spec}
          connections={editing.connections}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            setEditing(null);
            toast.success(t('{name} saved. Manage it under Backup & recovery.', { name: saved.spec.name }));
          }}
        />
      ) : null}
    </>
  );
}
