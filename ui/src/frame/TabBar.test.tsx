import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, useNavigate } from 'react-router-dom';
import { beforeEach, describe, expect, it } from 'vitest';
import { HOME_TAB, useAppStore } from '../stores/appStore';
import { TabBar } from './TabBar';

let go: (path: string) => void = () => undefined;
function Navigator() {
  go = useNavigate();
  return null;
}

const photos = { id: 'photos', title: 'photos', path: '/bucket?name=photos&region=r', icon: 'bucket' };

beforeEach(() => useAppStore.setState({ tabs: [HOME_TAB, photos], activeTabId: 'photos' }));

describe('tab bar', () => {
  it('keeps the folder a bucket tab was left in and opens a further tab on "New Tab"', () => {
    render(
      <MemoryRouter initialEntries={[photos.path]}>
        <Navigator />
        <TabBar />
      </MemoryRouter>,
    );
    const folder = '/bucket?name=photos&region=r&prefix=2024%2F';
    act(() => go(folder));
    expect(useAppStore.getState()).toMatchObject({ activeTabId: 'photos' });
    expect(useAppStore.getState().tabs[1].path).toBe(folder);
    act(() => go('/'));
    expect(useAppStore.getState().activeTabId).toBe('home');
    fireEvent.click(screen.getAllByRole('tab')[1]);
    expect(useAppStore.getState().activeTabId).toBe('photos');
    expect(screen.getAllByRole('tab')[1].getAttribute('aria-selected')).toBe('true');

    fireEvent.click(screen.getByRole('button', { name: 'New Tab' }));
    const { tabs, activeTabId } = useAppStore.getState();
    expect(tabs).toHaveLength(3);
    expect(activeTabId).toBe(tabs[2].id);
    expect(activeTabId).not.toBe('home');
  });
});
