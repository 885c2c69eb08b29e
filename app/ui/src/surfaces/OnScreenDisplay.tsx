import { useEffect, useRef, useState, type ReactNode } from 'react';
import { AlertTriangle, Clipboard, File, Lock, Maximize, Mic, MicOff, Unlock, Volume2, VolumeX, type LucideIcon } from 'lucide-react';
import { hostInterface } from '../host';
import { BrandIcon } from '../components/ui';

export const OSD_SHOW_MS = 600;
const DEMO_EVERY_MS = 1600;

const LINE_ICONS: Record<string, LucideIcon> = {
  mic: Mic, 'mic-off': MicOff, volume: Volume2, 'volume-off': VolumeX, focus: Maximize,
  file: File, files: File, clipboard: Clipboard, lock: Lock, unlock: Unlock, warning: AlertTriangle,
};

export function osdIcon(icon: string): ReactNode {
  if (icon === 'laptop') return <BrandIcon kind="laptop" size={30} />;
  if (icon === 'monitor' || icon === 'pc') return <BrandIcon kind="monitor" size={30} />;
  const Line = Object.hasOwn(LINE_ICONS, icon) ? LINE_ICONS[icon] : undefined;
  if (Line) return <Line size={20} aria-hidden />;
  return <BrandIcon kind="link" size={30} />;
}

const DEMO: [string, string][] = [
  ['laptop', 'Maus & Tastatur am Laptop'],
  ['monitor', 'Maus & Tastatur am PC'],
  ['mic-off', 'Mikro stumm'],
  ['volume', 'Laptop-Ton an'],
  ['focus', 'Fokusmodus gestartet'],
  ['lock', 'Cursor gesperrt'],
];

function demoRequested(): boolean {
  return new URLSearchParams(location.search).has('demo') || location.hash.includes('demo');
}

const EXIT_MS = 160;

export function OnScreenDisplay() {
  const [msg, setMsg] = useState<{ id: number; icon: string; text: string; leaving: boolean } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seq = useRef(0);

  useEffect(() => {
    const show = (icon: string, text: string) => {
      seq.current += 1;
      // A new message takes the place of the shown one at once and animates anew.
      setMsg({ id: seq.current, icon, text, leaving: false });
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        setMsg((m) => (m ? { ...m, leaving: true } : m));
        timer.current = setTimeout(() => {
          timer.current = null;
          setMsg(null);
        }, EXIT_MS);
      }, OSD_SHOW_MS);
    };
    const off = hostInterface().onOsd(show);
    let demo: ReturnType<typeof setInterval> | null = null;
    if (demoRequested()) {
      let i = 0;
      const next = () => {
        const [icon, text] = DEMO[i++ % DEMO.length]!;
        show(icon, text);
      };
      next();
      demo = setInterval(next, DEMO_EVERY_MS);
    }
    return () => {
      off();
      if (demo) clearInterval(demo);
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  return (
    <div className="osd">
      {msg ? (
        <div key={msg.id} className={`osd__pill${msg.leaving ? ' osd__pill--leaving' : ''}`} role="status" aria-hidden={msg.leaving || undefined}>
          <span className="osd__icon" aria-hidden>
            {osdIcon(msg.icon)}
          </span>
          <span className="osd__text">{msg.text}</span>
        </div>
      ) : null}
    </div>
  );
}
