import { useEffect, useState } from 'react';
import { MotionConfig } from 'motion/react';
import { Tooltip } from 'radix-ui';
import { obj } from '../lib/safe';
import { appStore, useApp } from '../store/store';
import { Flyout } from '../surfaces/Flyout';
import { OnScreenDisplay } from '../surfaces/OnScreenDisplay';
import { MainApp } from './MainApp';
import { applyTheme, surfaceFromLocation, watchSystemTheme, type Surface, type ThemeSetting } from './theme';

function ThemeAndLanguage() {
  const lang = useApp((s) => s.lang);
  const theme = useApp((s) => obj(obj(s.config).general).theme);
  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);
  useEffect(() => {
    if (theme !== 'system' && theme !== 'light' && theme !== 'dark') return;
    applyTheme(theme as ThemeSetting);
    return theme === 'system' ? watchSystemTheme() : undefined;
  }, [theme]);
  return null;
}

export function Root() {
  const [surface] = useState<Surface>(() => surfaceFromLocation());
  useEffect(() => {
    document.documentElement.dataset.surface = surface;
    if (surface === 'osd') return;
    return appStore().getState().init();
  }, [surface]);
  return (
    <MotionConfig reducedMotion="user">
      <Tooltip.Provider delayDuration={350} skipDelayDuration={200}>
        {surface !== 'osd' ? <ThemeAndLanguage /> : null}
        {surface === 'osd' ? <OnScreenDisplay /> : surface === 'flyout' ? <Flyout /> : <MainApp />}
      </Tooltip.Provider>
    </MotionConfig>
  );
}
