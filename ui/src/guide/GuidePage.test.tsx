import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useLanguageStore } from '../i18n';
import { useGuideStore } from '../stores/guideStore';
import { installFakeShell } from '../test/fakeShell';
import { GuidePage, openOutside } from './GuidePage';

const heading = () => screen.getByRole('heading', { level: 2 }).textContent;
const steps = (name = 'Previous and next section') => screen.getByRole('navigation', { name });

describe('GuidePage', () => {
  beforeEach(() => {
    useLanguageStore.getState().setPreference('en');
    useGuideStore.getState().setSection(null);
  });

  it('opens the first section for an unknown stored id and has no previous there', () => {
    useGuideStore.getState().setSection('gone');
    render(<GuidePage />);
    expect(heading()).toBe('1.1 What K-EL Secure Data does');
    expect(within(steps()).queryByText('Previous')).toBeNull();
    fireEvent.click(within(steps()).getByText('Next').closest('button')!);
    expect(heading()).toBe('1.2 Install and update');
    expect(useGuideStore.getState().section).toBe('install');
  });

  it('has no next on the last section and keeps the section when the language changes', () => {
    useGuideStore.getState().setSection('support');
    render(<GuidePage />);
    expect(within(steps()).queryByText('Next')).toBeNull();
    act(() => useLanguageStore.getState().setPreference('vi'));
    expect(heading()).toBe('8.3 Nhận hỗ trợ');
    expect(within(steps('Mục trước và mục sau')).getByText('Trước')).toBeTruthy();
  });

  it('searches without accents, shows the contents for a blank query and opens a result', () => {
    useLanguageStore.getState().setPreference('vi');
    render(<GuidePage />);
    // A narrow window folds the contents away until asked for.
    fireEvent.click(screen.getByRole('button', { name: 'Mục lục' }));
    const field = () => screen.getByRole('textbox', { name: 'Tìm trong hướng dẫn' });
    const contents = () => screen.getByRole('navigation', { name: 'Mục lục' });
    fireEvent.change(field(), { target: { value: 'sao luu' } });
    expect(within(contents()).getByText(/kết quả$/)).toBeTruthy();
    fireEvent.click(within(contents()).getByText('6.1 Sao lưu 3-2-1 trong nháy mắt'));
    expect(heading()).toBe('6.1 Sao lưu 3-2-1 trong nháy mắt');
    fireEvent.click(screen.getByRole('button', { name: 'Mục lục' }));
    expect(field()).toHaveProperty('value', 'sao luu');
    fireEvent.change(field(), { target: { value: ' zzqq ' } });
    expect(within(contents()).getByText('Không có mục nào khớp với "zzqq".')).toBeTruthy();
    fireEvent.change(field(), { target: { value: '   ' } });
    expect(within(contents()).getByText('1. Bắt đầu')).toBeTruthy();
  });

  it('follows links to its own sections, and ignores hidden ones', () => {
    useGuideStore.getState().setSection('backup-overview');
    render(<GuidePage />);
    const article = screen.getByRole('article');
    expect(within(article).queryByText('Back up servers and virtual machines')).toBeNull();
    fireEvent.click(within(article).getByText('Sources and destinations'));
    expect(useGuideStore.getState().section).toBe('backup-sources');
  });

  it('opens a picture at full size and closes it', () => {
    useGuideStore.getState().setSection('connect');
    render(<GuidePage />);
    fireEvent.click(screen.getByRole('img', { name: 'Adding a storage profile' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('img').getAttribute('src')).toBe('/guide-assets/en/profile-manager.webp');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
  });
});

describe('openOutside', () => {
  it.each([
    ['https://kel.cloud', true],
    ['mailto:help@example.com', true],
    ['http://kel.cloud', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['not a url', false],
  ])('%s opens: %s', async (target, opens) => {
    const opened = vi.fn(async () => undefined);
    installFakeShell().openExternal = opened;
    openOutside(target);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(opened.mock.calls.length).toBe(opens ? 1 : 0);
  });
});
