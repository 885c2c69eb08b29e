import { AnimatePresence, motion } from 'motion/react';
import { AlertCircle, CheckCircle2, X } from 'lucide-react';
import { useApp, useT, appStore } from '../store/store';
import { Button } from '../components/ui';

export function Toaster() {
  const toasts = useApp((s) => s.toasts);
  const t = useT();
  return (
    <div className="toaster" aria-live="polite">
      <AnimatePresence initial={false}>
        {toasts.map((toast) => (
          <motion.div
            key={toast.id}
            layout
            className={`toast toast--${toast.level}`}
            role={toast.level === 'error' ? 'alert' : 'status'}
            initial={{ opacity: 0, y: 12, scale: 0.98 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: 8 }}
            transition={{ duration: 0.2, ease: 'easeOut' }}
          >
            <span className="toast__icon" aria-hidden>
              {toast.level === 'error' ? <AlertCircle size={18} /> : <CheckCircle2 size={18} />}
            </span>
            <span className="toast__text">{toast.text}</span>
            {toast.action && toast.actionLabel ? (
              <Button variant="ghost" size="sm" onClick={toast.action}>
                {toast.actionLabel}
              </Button>
            ) : null}
            <button
              type="button"
              className="toast__close"
              aria-label={t('common.close')}
              title={t('common.close')}
              onClick={() => appStore().getState().dismissToast(toast.id)}
            >
              <X size={16} aria-hidden />
            </button>
          </motion.div>
        ))}
      </AnimatePresence>
    </div>
  );
}
