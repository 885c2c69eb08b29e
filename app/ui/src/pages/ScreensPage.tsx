import { arr, at, bool, num, obj, oneOf } from '../lib/safe';
import { useApp, useT } from '../store/store';
import { Card, PageHeader, Segmented, SettingRow, SliderField, SwitchRow } from '../components/ui';
import { LiveLayoutEditor } from './LayoutEditor';

const MODIFIERS = ['none', 'ctrl', 'alt', 'shift'] as const;

export function ScreensPage() {
  const t = useT();
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const update = useApp((s) => s.updateConfig);
  const input = obj(config?.input);
  const hasScreens = arr(at(state, 'screens.screens')).length > 0;
  const set = (key: string, value: unknown) =>
    update((c) => {
      c.input = { ...obj(c.input), [key]: value };
    });

  return (
    <>
      <PageHeader title={t('screens.title')} subtitle={t('screens.subtitle')} />
      <Card>
        {hasScreens ? (
          <>
            <LiveLayoutEditor height={340} />
            <p className="page-note muted">{t('screens.hint')}</p>
          </>
        ) : (
          <p className="muted">{t('screens.empty')}</p>
        )}
      </Card>
      <Card title={t('screens.optionsTitle')}>
        <SettingRow title={t('screens.delay')} description={t('screens.delayHint')}>
          <SliderField
            value={num(input.switch_delay_ms)}
            min={0}
            max={500}
            step={10}
            ariaLabel={t('screens.delay')}
            format={(n) => t('common.ms', { n })}
            onChange={(v) => set('switch_delay_ms', v)}
          />
        </SettingRow>
        <SettingRow title={t('screens.modifier')} description={t('screens.modifierHint')}>
          <Segmented
            value={oneOf(input.require_modifier, MODIFIERS, 'none')}
            ariaLabel={t('screens.modifier')}
            options={[
              { value: 'none', label: t('screens.modNone') },
              { value: 'ctrl', label: t('screens.modCtrl') },
              { value: 'alt', label: t('screens.modAlt') },
              { value: 'shift', label: t('screens.modShift') },
            ]}
            onChange={(v) => set('require_modifier', v)}
          />
        </SettingRow>
        <SettingRow title={t('screens.corner')} description={t('screens.cornerHint')}>
          <SliderField
            value={num(input.corner_margin_px)}
            min={0}
            max={200}
            step={2}
            ariaLabel={t('screens.corner')}
            format={(n) => t('screens.cornerValue', { n })}
            onChange={(v) => set('corner_margin_px', v)}
          />
        </SettingRow>
        <SwitchRow title={t('screens.doubleBump')} description={t('screens.doubleBumpHint')} checked={bool(input.double_bump)} onChange={(v) => set('double_bump', v)} />
        <SwitchRow title={t('screens.oneToOne')} description={t('screens.oneToOneHint')} checked={bool(input.raw_one_to_one)} onChange={(v) => set('raw_one_to_one', v)} />
        <SwitchRow title={t('screens.hideCursor')} description={t('screens.hideCursorHint')} checked={bool(input.hide_cursor_on_remote)} onChange={(v) => set('hide_cursor_on_remote', v)} />
      </Card>
    </>
  );
}
