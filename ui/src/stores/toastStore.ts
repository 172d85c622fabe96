import { create } from 'zustand';
import { randomId } from '../lib/format';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface ToastAction {
  label: string;
  onClick(): void;
}

export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  details?: string;
  action?: ToastAction;
  autoHide: boolean;
  duration: number;
}

interface ToastState {
  toasts: Toast[];
  addToast(type: ToastType, message: string, details?: string, action?: ToastAction): string;
  removeToast(id: string): void;
  clearToasts(): void;
}

export const useToastStore = create<ToastState>((set) => ({
  toasts: [],
  addToast: (type, message, details, action) => {
    const id = randomId();
    const entry: Toast = { id, type, message, details, action, autoHide: type !== 'error', duration: 5000 };
    set((s) => ({ toasts: [...s.toasts, entry] }));
    return id;
  },
  removeToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
  clearToasts: () => set({ toasts: [] }),
}));

const add = (type: ToastType) => (message: string, details?: string, action?: ToastAction) =>
  useToastStore.getState().addToast(type, message, details, action);

export const toast = {
  success: add('success'),
  error: add('error'),
  warning: add('warning'),
  info: add('info'),
};
