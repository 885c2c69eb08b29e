import { useEffect, useState, type MouseEvent } from 'react';
import { Copy, Minus, Square, X } from 'lucide-react';
import { hostInterface } from '../host';
import { useApp, useT } from '../store/store';
import { CaptionButton, Pill } from '../components/ui';

export function TitleBar() {
  const t = useT();
  const kind = useApp((s) => s.backendKind);
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const w = hostInterface().window;
    w.isMaximized().then(setMaximized, () => {});
    return w.onMaximizeChange(setMaximized);
  }, []);
  // The window has no system frame: the bar moves it.
  const drag = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
    if (e.detail === 2) void hostInterface().window.toggleMaximize();
    else void hostInterface().window.startDrag();
  };
  const w = hostInterface().window;
  return (
    <div className="titlebar" data-drag-region onMouseDown={drag}>
      <div className="titlebar__brand" data-drag-region>
        <img src="/favicon.png" width={18} height={18} alt="" />
        <span className="titlebar__name">Corvane</span>
        {kind === 'mock' ? <Pill tone="accent">{t('common.demo')}</Pill> : null}
      </div>
      <div className="titlebar__controls">
        <CaptionButton label={t('win.minimize')} onClick={() => void w.minimize()}>
          <Minus size={16} aria-hidden />
        </CaptionButton>
        <CaptionButton label={t(maximized ? 'win.restore' : 'win.maximize')} onClick={() => void w.toggleMaximize()}>
          {maximized ? <Copy size={14} aria-hidden /> : <Square size={14} aria-hidden />}
        </CaptionButton>
        <CaptionButton label={t('win.close')} danger onClick={() => void w.close()}>
          <X size={16} aria-hidden />
        </CaptionButton>
      </div>
    </div>
  );
}
