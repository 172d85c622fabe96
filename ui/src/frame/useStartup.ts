import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { isLanguage, useLanguageStore } from '../i18n';
import { profileApi, transferApi } from '../lib/api';
import { OPEN_GUIDE_EVENT, TRANSFER_ADDED_EVENT, TRANSFER_UPDATE_EVENT, listenEvent } from '../lib/events';
import { getShell, isDesktopShell } from '../lib/shell';
import type { TransferEvent, TransferJob } from '../lib/types';
import { useProfileStore } from '../stores/profileStore';
import { useSettingsStore } from '../stores/settingsStore';
import { isFinalStatus, useTransferStore } from '../stores/transferStore';
import { useUpdateEvents } from '../updates/updateHelpers';
import { openGuide } from './navigation';

const TRANSFER_REFRESH_MS = 5000;

/** Loads the profiles and settles the active one: a saved active profile that is locked is replaced. */
export async function hydrateProfiles(): Promise<void> {
  const store = useProfileStore.getState();
  store.setLoading(true);
  try {
    const [profiles, active, locked] = await Promise.all([
      profileApi.listProfiles(),
      profileApi.getActiveProfile(),
      profileApi.listLockedProfiles().catch(() => [] as string[]),
    ]);
    store.setProfiles(profiles);
    store.setLockedProfileIds(locked);
    const usable = (id: string | undefined) => Boolean(id && profiles.some((p) => p.id === id) && !locked.includes(id));
    if (active && usable(active.id)) {
      store.setActiveProfileId(active.id);
    } else {
      const fallback = profiles.find((p) => !locked.includes(p.id)) ?? null;
      store.setActiveProfileId(fallback?.id ?? null);
      if (fallback) {
        profileApi
          .setActiveProfile(fallback.id)
          .catch((error) => console.error('Failed to persist fallback active profile:', error));
      }
    }
  } catch (error) {
    console.error('Failed to hydrate profiles on init', error);
  } finally {
    store.setLoading(false);
  }
}

function useTransferSettings() {
  const concurrency = useSettingsStore((s) => s.maxConcurrentTransfers);
  const bandwidth = useSettingsStore((s) => s.transferBandwidthKiB);
  const parts = useSettingsStore((s) => s.partsPerUpload);
  useEffect(() => {
    if (!isDesktopShell()) return;
    transferApi.setConcurrency(concurrency).catch((e) => console.error('Failed to sync transfer concurrency:', e));
  }, [concurrency]);
  useEffect(() => {
    if (!isDesktopShell()) return;
    transferApi.setBandwidth(bandwidth * 1024).catch((e) => console.error('Could not apply transfer bandwidth limit:', e));
  }, [bandwidth]);
  useEffect(() => {
    if (!isDesktopShell()) return;
    transferApi.setPartConcurrency(parts).catch((e) => console.error('Could not apply parts per upload:', e));
  }, [parts]);
}

function useLanguageSync() {
  const language = useLanguageStore((s) => s.language);
  useEffect(() => {
    if (!isDesktopShell()) return;
    profileApi
      .getSystemLanguage()
      .then((answer) => {
        if (isLanguage(answer)) useLanguageStore.getState().setSystemLanguage(answer);
      })
      .catch((e) => console.error('Could not read the system language:', e));
  }, []);
  useEffect(() => {
    document.documentElement.lang = language;
    if (!isDesktopShell()) return;
    profileApi.setUiLanguage(language).catch((e) => console.error('Could not set the tray language:', e));
  }, [language]);
}

function useTransferEvents() {
  useEffect(() => {
    if (!isDesktopShell()) return undefined;
    const store = useTransferStore.getState();
    void store.refreshJobs();
    const failed = (error: unknown) => {
      removeUpdate();
      removeAdded();
      console.error('Could not subscribe to transfer events:', error);
    };
    // While events arrive the list is current; reading all of it again (thousands of jobs
    // while a large folder uploads) would only stall the page. The timer reads it once they pause.
    let lastEvent = 0;
    const removeUpdate = listenEvent(
      TRANSFER_UPDATE_EVENT,
      (payload) => {
        lastEvent = Date.now();
        const event = payload as TransferEvent;
        // A hidden window draws nothing; final states still land.
        if (document.visibilityState === 'visible' || isFinalStatus(event.status)) {
          useTransferStore.getState().updateJob(event);
        }
      },
      failed,
    );
    const removeAdded = listenEvent(
      TRANSFER_ADDED_EVENT,
      (payload) => {
        lastEvent = Date.now();
        useTransferStore.getState().upsertJob(payload as TransferJob);
      },
      failed,
    );
    let timer: ReturnType<typeof setInterval> | null = null;
    const start = () => {
      timer ??= setInterval(() => {
        if (Date.now() - lastEvent >= TRANSFER_REFRESH_MS) void useTransferStore.getState().refreshJobs();
      }, TRANSFER_REFRESH_MS);
    };
    const stop = () => {
      if (timer) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') {
        void useTransferStore.getState().refreshJobs();
        start();
      } else {
        stop();
      }
    };
    if (document.visibilityState === 'visible') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
      removeUpdate();
      removeAdded();
    };
  }, []);
}

/** Transfer settings pushed to the back end and the transfer list kept fresh. */
export function useTransferStartup(): void {
  useTransferSettings();
  useTransferEvents();
}

function useHelp() {
  const navigate = useNavigate();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'F1' && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        openGuide(navigate);
      }
    };
    window.addEventListener('keydown', onKey);
    const removeListener = isDesktopShell()
      ? listenEvent(
          OPEN_GUIDE_EVENT,
          () => openGuide(navigate),
          (e) => console.error('Could not listen for the Help menu:', e),
        )
      : () => undefined;
    return () => {
      window.removeEventListener('keydown', onKey);
      removeListener();
    };
  }, [navigate]);
}

type Editable = HTMLInputElement | HTMLTextAreaElement;

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number', '']);

export function pasteTarget(element: Element | null): Editable | null {
  if (element instanceof HTMLTextAreaElement) return element.disabled || element.readOnly ? null : element;
  if (element instanceof HTMLInputElement) {
    if (!TEXT_INPUT_TYPES.has(element.type) || element.disabled || element.readOnly) return null;
    return element;
  }
  return null;
}

/** Puts text in place of the selection and tells the field's owner, as a real paste would. */
export function insertPastedText(field: Editable, text: string): void {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const next = field.value.slice(0, start) + text + field.value.slice(end);
  // React tracks the value through the prototype setter; set it there so the change is seen.
  const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, 'value')?.set?.call(field, next);
  try {
    field.setSelectionRange(start + text.length, start + text.length);
  } catch {
    // Number fields have no selection.
  }
  field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste', data: text }));
}

function usePaste() {
  useEffect(() => {
    if (!isDesktopShell()) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey) || e.key.toLowerCase() !== 'v' || e.shiftKey || e.altKey) return;
      const field = pasteTarget(document.activeElement);
      if (!field) return;
      e.preventDefault();
      getShell()
        .then((shell) => shell.clipboard.readText())
        .then((text) => insertPastedText(field, text))
        .catch((error) => console.error('Failed to read from clipboard:', error));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

/** The interface's start-up: answers false until the profiles have been loaded. */
export function useStartup(): boolean {
  const [ready, setReady] = useState(!isDesktopShell());
  useEffect(() => {
    if (!isDesktopShell()) return;
    void hydrateProfiles().finally(() => setReady(true));
  }, []);
  useLanguageSync();
  useTransferStartup();
  useUpdateEvents();
  useHelp();
  usePaste();
  return ready;
}
