import { Headphones, Info, Keyboard, LayoutDashboard, Maximize, Monitor, FolderSync, Settings, type LucideIcon } from 'lucide-react';
import { obj, str } from '../lib/safe';
import { ROUTES, appStore, useApp, useT, type Route } from '../store/store';

const ICONS: Record<Route, LucideIcon> = {
  dashboard: LayoutDashboard, screens: Monitor, audio: Headphones, files: FolderSync,
  focus: Maximize, hotkeys: Keyboard, settings: Settings, about: Info,
};

export function NavBar() {
  const t = useT();
  const route = useApp((s) => s.route);
  const state = useApp((s) => s.state);
  const connected = useApp((s) => s.conn.connected);
  const effective = connected && state ? str(obj(state.connection).state, 'idle') : 'idle';
  const dot = effective === 'connected' ? 'good' : effective === 'degraded' ? 'warn' : 'off';
  const name = state ? str(obj(state.device).name) : 'Corvane';
  return (
    <nav className="nav" aria-label={t('shell.nav')}>
      <ul className="nav__list">
        {ROUTES.map((r) => {
          const Icon = ICONS[r];
          return (
            <li key={r}>
              <button
                type="button"
                className={`nav__item${r === route ? ' nav__item--active' : ''}`}
                aria-current={r === route ? 'page' : undefined}
                onClick={() => {
                  appStore().getState().navigate(r);
                  if (location.hash !== `#/${r}`) history.replaceState(null, '', `#/${r}`);
                }}
              >
                <Icon size={18} aria-hidden />
                <span>{t(`nav.${r}`)}</span>
              </button>
            </li>
          );
        })}
      </ul>
      <div className="nav__foot">
        <span className={`dot dot--${dot}`} aria-hidden />
        <div>
          <div className="nav__device">{name}</div>
          <div className="nav__conn">{connected ? t(`conn.${effective}`) : t('agent.offlineTitle')}</div>
        </div>
      </div>
    </nav>
  );
}
