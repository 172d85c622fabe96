import { useEffect } from 'react';
import { t } from '../i18n';
import type { Language } from '../i18n';
import { updateApi } from '../lib/api';
import { UPDATE_CHANGED_EVENT, UPDATE_CONFIRM_EVENT, listenEvent } from '../lib/events';
import { errorMessage, isDesktopShell } from '../lib/shell';
import { toast } from '../stores/toastStore';
import { type BusyCounts, type UpdatePhase, type UpdateView, useUpdateStore } from './updateStore';

/** A back-end answer is only taken as a view when it looks like one: an older back end may not know the command. */
export function asUpdateView(answer: unknown): UpdateView | null {
  if (answer === null || typeof answer !== 'object') return null;
  const view = answer as Partial<UpdateView>;
  return view.phase && typeof view.phase === 'object' && typeof view.phase.state === 'string' && view.settings
    ? (view as UpdateView)
    : null;
}

function takeView(answer: unknown): void {
  const view = asUpdateView(answer);
  if (view) useUpdateStore.getState().setView(view);
}

export async function installNow(): Promise<void> {
  try {
    await updateApi.install();
  } catch (error) {
    toast.error(t('Update not installed'), errorMessage(error));
  }
}

export async function installWhenIdle(enabled: boolean): Promise<void> {
  try {
    takeView(await updateApi.installWhenIdle(enabled));
  } catch (error) {
    toast.error(t('Update not installed'), errorMessage(error));
  }
}

/** Installs at once, unless backups or transfers run: then the user is asked first. */
export async function restartToUpdate(): Promise<void> {
  try {
    const busy = (await updateApi.busy()) as Partial<BusyCounts> | null;
    const counts = { backups: Number(busy?.backups ?? 0), transfers: Number(busy?.transfers ?? 0) };
    if (counts.backups + counts.transfers > 0) {
      useUpdateStore.getState().setConfirm(counts);
      return;
    }
    await updateApi.install();
  } catch (error) {
    toast.error(t('Update not installed'), errorMessage(error));
  }
}

export async function dismissInstalled(): Promise<void> {
  try {
    takeView(await updateApi.dismissInstalled());
  } catch {
    // Dismissing is a courtesy; the notice comes back on the next start at worst.
  }
}

/** Keeps the update view current from the back end's events. */
export function useUpdateEvents(): void {
  useEffect(() => {
    if (!isDesktopShell()) return undefined;
    const removeChanged = listenEvent(UPDATE_CHANGED_EVENT, takeView);
    const removeConfirm = listenEvent(UPDATE_CONFIRM_EVENT, () => void restartToUpdate());
    updateApi
      .status()
      .then(takeView)
      .catch(() => undefined);
    return () => {
      removeChanged();
      removeConfirm();
    };
  }, []);
}

export function downloadPercent(phase: UpdatePhase | null | undefined): number | null {
  if (!phase || phase.state !== 'downloading' || !phase.total || phase.total <= 0) return null;
  return Math.min(100, Math.floor(((phase.downloaded ?? 0) / phase.total) * 100));
}

/** Release notes for the language: plain text, or a JSON object of texts by language. */
export function notesFor(notes: string | null | undefined, language: Language): string | null {
  const trimmed = (notes ?? '').trim();
  if (!trimmed) return null;
  if (!trimmed.startsWith('{')) return trimmed;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return trimmed;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return trimmed;
  const entries = parsed as Record<string, unknown>;
  const candidates = [entries[language], entries.en, ...Object.values(entries)];
  for (const candidate of candidates) {
    if (typeof candidate === 'string' && candidate.trim()) return candidate.trim();
  }
  return null;
}

/** A destination as people read it: profile › bucket › each folder. */
export function destinationLabel(profileName: string, bucket: string, prefix: string): string {
  return [profileName, bucket, ...prefix.split('/').filter(Boolean)].join(' › ');
}
