import { useEffect, useRef } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { hostInterface } from '../host';
import { obj } from '../lib/safe';
import { ROUTES, appStore, useApp, useT, type Route } from '../store/store';
import { AboutPage } from './AboutPage';
import { AudioPage } from '../pages/AudioPage';
import { DashboardPage } from '../pages/DashboardPage';
import { FilesPage } from '../pages/FilesPage';
import { FocusPage } from '../pages/FocusPage';
import { HotkeysPage } from '../pages/HotkeysPage';
import { OnboardingWizard } from '../pages/OnboardingWizard';
import { ScreensPage } from '../pages/ScreensPage';
import { SettingsPage } from '../pages/SettingsPage';
import { Banners } from './Banners';
import { NavBar } from './NavBar';
import { OfflineScreen } from './OfflineScreen';
import { PartnerUpdatePrompts } from './PartnerUpdatePrompts';
import { TitleBar } from './TitleBar';
import { Toaster } from './Toaster';

export function routeFromHash(hash: string): Route | null {
  let h = hash.startsWith('#/') ? hash.slice(2) : hash.startsWith('#') ? hash.slice(1) : hash;
  const q = h.indexOf('?');
  if (q >= 0) h = h.slice(0, q);
  return (ROUTES as readonly string[]).includes(h) ? (h as Route) : null;
}

const PAGES: Record<Route, () => React.ReactNode> = {
  dashboard: DashboardPage,
  screens: ScreensPage,
  audio: AudioPage,
  files: FilesPage,
  focus: FocusPage,
  hotkeys: HotkeysPage,
  settings: SettingsPage,
  about: AboutPage,
};

function Page({ route }: { route: Route }) {
  const Shown = PAGES[route] ?? DashboardPage;
  return <Shown />;
}

export function MainApp() {
  const t = useT();
  const loaded = useApp((s) => s.loaded);
  const state = useApp((s) => s.state);
  const route = useApp((s) => s.route);
  const readySent = useRef(false);
  const firstRoute = useRef(true);

  useEffect(() => {
    const apply = () => {
      const r = routeFromHash(location.hash);
      if (r) appStore().getState().navigate(r);
    };
    apply();
    window.addEventListener('hashchange', apply);
    return () => window.removeEventListener('hashchange', apply);
  }, []);

  useEffect(() => {
    if (!loaded || readySent.current) return;
    readySent.current = true;
    // The window is still hidden here, and a webview in a window that is not mapped runs no
    // animation frames (WebKitGTK, WebView2 when minimised). A timer runs in a hidden view too;
    // the effect runs after the content is in the document, so the first timer tick is ready.
    let sent = false;
    const ready = () => {
      if (sent) return;
      sent = true;
      void hostInterface().frontendReady();
    };
    requestAnimationFrame(() => requestAnimationFrame(ready));
    setTimeout(ready, 0);
  }, [loaded]);

  useEffect(() => {
    if (firstRoute.current) {
      firstRoute.current = false;
      return;
    }
    // The new page's title takes the focus once it has entered.
    const id = setTimeout(() => document.getElementById('page-title')?.focus({ preventScroll: true }), 0);
    return () => clearTimeout(id);
  }, [route]);

  const onboarding = !!state && obj(state.device).onboarding_done === false;

  let body = null;
  if (loaded) {
    if (!state) body = <OfflineScreen />;
    else if (onboarding)
      body = (
        <main className="onboarding-host" id="main">
          <OnboardingWizard />
        </main>
      );
    else
      body = (
        <div className="frame">
          <a
            className="skip-link"
            href="#main"
            onClick={(e) => {
              e.preventDefault();
              document.getElementById('main')?.focus();
            }}
          >
            {t('shell.skipToContent')}
          </a>
          <NavBar />
          <main className="content" id="main" tabIndex={-1}>
            <div className="content__inner">
              <Banners />
              <AnimatePresence mode="wait" initial={false} onExitComplete={() => document.getElementById('page-title')?.focus({ preventScroll: true })}>
                <motion.div
                  key={route}
                  className="page"
                  initial={{ opacity: 0, y: 8 }}
                  animate={{ opacity: 1, y: 0 }}
                  exit={{ opacity: 0, y: -4 }}
                  transition={{ duration: 0.18, ease: 'easeOut' }}
                >
                  <Page route={route} />
                </motion.div>
              </AnimatePresence>
            </div>
          </main>
        </div>
      );
  }

  return (
    <div className={`app${onboarding ? ' app--onboarding' : ''}`}>
      <TitleBar />
      {body}
      {state && !onboarding ? <PartnerUpdatePrompts /> : null}
      <Toaster />
    </div>
  );
}
