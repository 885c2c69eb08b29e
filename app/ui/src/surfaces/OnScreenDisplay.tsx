import { useEffect, useRef, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'motion/react';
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

export function OnScreenDisplay() {
  const [msg, setMsg] = useState<{ id: number; icon: string; text: string } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seq = useRef(0);

  useEffect(() => {
    const show = (icon: string, text: string) => {
      seq.current += 1;
      setMsg({ id: Date.now() * 1000 + (seq.current % 1000), icon, text });
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        timer.current = null;
        setMsg(null);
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
      <AnimatePresence>
        {msg ? (
          <motion.div
            key={msg.id}
            className="osd__pill"
            role="status"
            initial={{ opacity: 0, y: -10, scale: 0.96 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: -6, scale: 0.98 }}
            transition={{ duration: 0.16, ease: 'easeOut' }}
          >
            <span className="osd__icon" aria-hidden>
              {osdIcon(msg.icon)}
            </span>
            <span className="osd__text">{msg.text}</span>
          </motion.div>
        ) : null}
      </AnimatePresence>
    </div>
  );
}
