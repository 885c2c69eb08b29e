import { useEffect, useId, useState } from 'react';
import {
  Archive, Download, ExternalLink, FileText, FolderOpen, Laptop, Monitor, Pause, Play, Plus, RefreshCw, RotateCw, Send, Trash2, Unlink,
} from 'lucide-react';
import { hostInterface } from '../host';
import { formatMs, formatNumber, installerVersion } from '../lib/format';
import { DOWNLOAD_PAGE } from '../lib/links';
import { arr, bool, numOrNull, obj, oneOf, str, strOrNull } from '../lib/safe';
import { appStore, useApp, useT } from '../store/store';
import {
  Button, Card, ConfirmDialog, Modal, PageHeader, Pill, Segmented, SelectField, SettingRow, SwitchRow, TextInput, TextPromptDialog,
} from '../components/ui';
import { partnerUpdateModel, runPartnerUpdate } from '../shell/partnerUpdate';
import { PairedNotice, PairingPanel } from './PairingPanel';
import { PeerLogsDialog } from './PeerLogsDialog';
import { DEFAULT_PORT, addManualHost, manualHosts, portFromText, portTyped, setNetwork, splitAddresses } from './settings';

const PAIRED_CLOSE_MS = 1600;
const LOG_LEVELS = ['error', 'warn', 'info', 'debug', 'trace'] as const;

export function PortInput({ value, onCommit, label, id }: { value: number; onCommit: (port: number) => void; label?: string; id?: string }) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const valid = portFromText(text) !== null;
  const commit = () => {
    const port = portFromText(text);
    if (port === null) setText(String(value));
    else if (port !== value) onCommit(port);
  };
  return <TextInput id={id} value={text} ariaLabel={label} inputMode="numeric" width={110} invalid={!valid} onChange={(v) => setText(portTyped(v))} onBlur={commit} onEnter={commit} />;
}

export function CommitTextInput({ value, onCommit, label, id, placeholder }: { value: string; onCommit: (text: string) => void; label?: string; id?: string; placeholder?: string }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <TextInput
      id={id}
      value={text}
      ariaLabel={label}
      placeholder={placeholder}
      width={300}
      onChange={setText}
      onEnter={() => onCommit(text.trim())}
      onBlur={() => {
        if (text !== value) onCommit(text.trim());
      }}
    />
  );
}

function Row({ title, description, children, status }: { title: string; description?: React.ReactNode; children?: React.ReactNode; status?: boolean }) {
  return <SettingRow title={title} description={description ? status ? <span role="status">{description}</span> : description : undefined}>{children}</SettingRow>;
}

export function SettingsPage() {
  const t = useT();
  const lang = useApp((s) => s.lang);
  const state = useApp((s) => s.state);
  const config = useApp((s) => s.config);
  const update = useApp((s) => s.updateConfig);
  const send = useApp((s) => s.send);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [unpairing, setUnpairing] = useState<{ id: string; name: string } | null>(null);
  const [pairOpen, setPairOpen] = useState(false);
  const [pairedName, setPairedName] = useState<string | null | undefined>(undefined);
  const [hostText, setHostText] = useState('');
  const [latency, setLatency] = useState<number | null>(null);
  const [exporting, setExporting] = useState(false);
  const [logsOpen, setLogsOpen] = useState(false);
  const ids = { name: useId(), port: useId(), bind: useId(), adv: useId(), host: useId() };

  useEffect(() => {
    if (pairedName === undefined || !pairOpen) return;
    const id = setTimeout(() => setPairOpen(false), PAIRED_CLOSE_MS);
    return () => clearTimeout(id);
  }, [pairedName, pairOpen]);

  if (!state || !config) return null;

  const device = obj(state.device);
  const general = obj(config.general);
  const cdev = obj(config.device);
  const network = obj(config.network);
  const upd = obj(config.update);
  const su = obj(state.update);
  const metrics = obj(state.metrics);
  const connState = str(obj(state.connection).state);
  const model = partnerUpdateModel(state);
  const peers = arr(state.peers).map(obj);
  const hosts = manualHosts(config);
  const set = (section: string, key: string, value: unknown) =>
    update((c) => {
      c[section] = { ...obj(c[section]), [key]: value };
    });
  const sw = (section: string, key: string, fallback = false) => bool(obj(config[section])[key], fallback);
  const store = () => appStore().getState();

  const ownVersion = str(su.current) || str(device.version);
  let versionStatus: string | null = null;
  if (bool(su.checking)) versionStatus = t('settings.checking');
  else if (strOrNull(su.available)) versionStatus = t('settings.updateAvailable', { version: su.available });
  else if (strOrNull(su.error)) versionStatus = t('settings.updateFailed', { error: su.error });
  else if (numOrNull(su.last_checked_unix_ms) !== null) versionStatus = t('settings.upToDate');

  const pushHint = () => {
    if (model.busy) return t('pu.pushBusy', { version: strOrNull(su.partner_updating) ?? model.own });
    const p = { peer: model.peer ?? '', own: model.own };
    const base = model.otherBuild ? t('pu.pushHintBuild', p) : model.partnerRemote ? t('pu.pushHint', p) : t('pu.pushHintConfirm', p);
    return model.installerAvailable ? base : `${base} ${t('pu.pickHint', { own: model.own })}`;
  };

  const sendInstaller = async () => {
    let path: string | null;
    try {
      path = await hostInterface().pickInstaller();
    } catch {
      path = null;
    }
    if (!path) return;
    const version = installerVersion(path);
    if (!version) return store().pushToast({ level: 'error', text: t('settings.sendInstallerBadName') });
    await send({ type: 'offer_partner_update', path, version });
  };

  const ping = async () => {
    const start = performance.now();
    const reply = await send({ type: 'ping' });
    if (reply !== undefined) setLatency(Math.round((performance.now() - start) * 10) / 10);
  };

  const addHost = async () => {
    const text = hostText;
    const s = store();
    if (!text.trim() || manualHosts(s.config).includes(text.trim())) return;
    setHostText('');
    await addManualHost(text, s);
  };

  const dash = (v: number | null, f: (n: number) => string) => (v === null ? '–' : f(v));
  const p50 = numOrNull(metrics.input_latency_p50_us);
  const p95 = numOrNull(metrics.input_latency_p95_us);
  const max = numOrNull(metrics.input_latency_max_us);
  const cpu = numOrNull(metrics.agent_cpu_pct);
  const ram = numOrNull(metrics.agent_rss_mb);
  const paused = bool(state.paused);

  return (
    <>
      <PageHeader title={t('settings.title')} subtitle={t('settings.subtitle')} />

      <Card title={t('settings.general')}>
        <SwitchRow title={t('settings.autostart')} description={t('settings.autostartHint')} checked={sw('general', 'autostart', true)} onChange={(v) => set('general', 'autostart', v)} />
        {bool(cdev.input_source, true) ? null : (
          <SwitchRow title={t('settings.logonScreen')} description={t('settings.logonScreenHint')} checked={sw('general', 'logon_screen', true)} onChange={(v) => set('general', 'logon_screen', v)} />
        )}
        <SwitchRow
          title={t('settings.keepTeamsOnline')}
          description={bool(state.teams_running) ? t('settings.keepTeamsOnlineHint') : t('settings.keepTeamsOnlineIdle')}
          checked={sw('general', 'keep_teams_online')}
          onChange={(v) => set('general', 'keep_teams_online', v)}
        />
        <SettingRow title={t('settings.language')}>
          <SelectField
            width={240}
            ariaLabel={t('settings.language')}
            value={oneOf(general.language, ['auto', 'de', 'en'] as const, 'auto')}
            options={[
              { value: 'auto', label: t('settings.langAuto') },
              { value: 'de', label: t('settings.langDe') },
              { value: 'en', label: t('settings.langEn') },
            ]}
            onChange={(v) => set('general', 'language', v)}
          />
        </SettingRow>
        <SettingRow title={t('settings.theme')}>
          <Segmented
            ariaLabel={t('settings.theme')}
            value={oneOf(general.theme, ['system', 'light', 'dark'] as const, 'system')}
            options={[
              { value: 'system', label: t('settings.themeSystem') },
              { value: 'light', label: t('settings.themeLight') },
              { value: 'dark', label: t('settings.themeDark') },
            ]}
            onChange={(v) => set('general', 'theme', v)}
          />
        </SettingRow>
      </Card>

      <Card title={t('settings.thisDevice')}>
        <SettingRow title={t('settings.deviceName')} htmlFor={ids.name}>
          <TextInput id={ids.name} width={300} value={str(cdev.name) || str(device.name)} onChange={(v) => set('device', 'name', v)} />
        </SettingRow>
        <SwitchRow title={t('settings.roleInput')} checked={sw('device', 'input_source', true)} onChange={(v) => set('device', 'input_source', v)} />
        <SwitchRow title={t('settings.roleHeadset')} checked={sw('device', 'headset_sink', true)} onChange={(v) => set('device', 'headset_sink', v)} />
        <SwitchRow title={t('settings.roleStream')} checked={sw('device', 'stream_source')} onChange={(v) => set('device', 'stream_source', v)} />
      </Card>

      <Card
        title={t('settings.devices')}
        actions={
          <Button
            size="sm"
            variant="primary"
            icon={<Plus size={14} aria-hidden />}
            onClick={() => {
              setPairedName(undefined);
              setPairOpen(true);
            }}
          >
            {t('settings.pairNew')}
          </Button>
        }
      >
        {peers.length === 0 ? (
          <p className="muted">{t('settings.devicesEmpty')}</p>
        ) : (
          <ul className="peer-list">
            {peers.map((p) => {
              const id = str(p.id);
              const name = str(p.name);
              const Icon = name.toLowerCase().includes('laptop') ? Laptop : Monitor;
              const ip = strOrNull(p.last_ip);
              return (
                <li key={id} className="peer-row">
                  <Icon size={22} aria-hidden />
                  <div className="peer-row__text">
                    <div className="row__title">
                      {name} {bool(p.online) ? <Pill tone="primary">{t('settings.online')}</Pill> : <Pill>{t('settings.offline')}</Pill>}
                    </div>
                    <div className="row__desc">
                      {t('settings.fingerprint', { fp: str(p.fingerprint_short) })}
                      {ip ? ` · ${ip}` : ''}
                    </div>
                  </div>
                  <Button size="sm" variant="ghost" onClick={() => setRenaming({ id, name })}>
                    {t('common.rename')}
                  </Button>
                  <Button size="sm" variant="ghost" icon={<Unlink size={14} aria-hidden />} onClick={() => setUnpairing({ id, name })}>
                    {t('settings.unpair')}
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
      </Card>

      <Card title={t('settings.network')}>
        <SettingRow title={t('settings.port')} description={t('settings.portHint')} htmlFor={ids.port}>
          <PortInput id={ids.port} value={numOrNull(network.port) ?? DEFAULT_PORT} onCommit={(port) => update((c) => setNetwork(c, 'port', port))} />
        </SettingRow>
        <SettingRow title={t('settings.bindAddress')} description={t('settings.bindAddressHint')} htmlFor={ids.bind}>
          <CommitTextInput id={ids.bind} value={str(network.bind_address)} placeholder={t('settings.automatic')} onCommit={(v) => update((c) => setNetwork(c, 'bind_address', v))} />
        </SettingRow>
        <SettingRow title={t('settings.advertise')} description={t('settings.advertiseHint')} htmlFor={ids.adv}>
          <CommitTextInput
            id={ids.adv}
            value={arr(network.advertise_addresses).filter((a) => typeof a === 'string').join(', ')}
            placeholder={t('settings.automatic')}
            onCommit={(v) => update((c) => setNetwork(c, 'advertise_addresses', splitAddresses(v)))}
          />
        </SettingRow>
        <SettingRow title={t('settings.manualHosts')} description={t('settings.manualHostsHint')} htmlFor={ids.host} stack>
          <div className="host-chips">
            {hosts.map((h) => (
              <span key={h} className="host-chip">
                {h}
                <button
                  type="button"
                  className="host-chip__remove"
                  aria-label={`${t('common.remove')}: ${h}`}
                  title={`${t('common.remove')}: ${h}`}
                  onClick={() => update((c) => setNetwork(c, 'manual_hosts', manualHosts(c).filter((x) => x !== h)))}
                >
                  <Trash2 size={14} aria-hidden />
                </button>
              </span>
            ))}
          </div>
          <div className="inline-form">
            <TextInput id={ids.host} width={260} value={hostText} placeholder={t('settings.manualHostPlaceholder')} onChange={setHostText} onEnter={() => void addHost()} />
            <Button size="sm" disabled={!hostText.trim()} onClick={() => void addHost()}>
              {t('common.add')}
            </Button>
          </div>
        </SettingRow>
      </Card>

      <Card title={t('settings.updates')}>
        <Row title={t('settings.version', { version: ownVersion })} description={versionStatus} status>
          <div className="row__buttons">
            <Button size="sm" loading={bool(su.checking)} onClick={() => void send({ type: 'check_for_update' })}>
              {t('settings.checkUpdate')}
            </Button>
            {strOrNull(su.available) ? (
              <Button size="sm" variant="primary" icon={<ExternalLink size={14} aria-hidden />} onClick={() => void hostInterface().openUrl(strOrNull(su.url) ?? DOWNLOAD_PAGE).catch(() => {})}>
                {t('settings.openRelease')}
              </Button>
            ) : null}
          </div>
        </Row>
        {model.direction === 'push' ? (
          <Row title={t('pu.pushTitle', { name: model.name })} description={pushHint()} status>
            <Button size="sm" variant="primary" loading={model.busy} icon={<RefreshCw size={14} aria-hidden />} onClick={() => void runPartnerUpdate(model, store(), hostInterface())}>
              {t('pu.pushButton', { name: model.name })}
            </Button>
          </Row>
        ) : null}
        {model.direction === 'pull' ? (
          <Row title={t('pu.pullTitle')} description={model.busy ? t('pu.pullBusy', { version: model.peer }) : t('pu.pullHint', { name: model.name, peer: model.peer })} status>
            <Button size="sm" variant="primary" loading={model.busy} icon={<Download size={14} aria-hidden />} onClick={() => void runPartnerUpdate(model, store(), hostInterface())}>
              {t('pu.pullButton', { version: model.peer })}
            </Button>
          </Row>
        ) : null}
        <SwitchRow title={t('settings.updateAuto')} checked={bool(upd.check_automatically, true)} onChange={(v) => set('update', 'check_automatically', v)} />
        <Row title={t('settings.sendInstaller')} description={t('settings.sendInstallerHint')}>
          <Button size="sm" icon={<Send size={14} aria-hidden />} disabled={connState !== 'connected'} onClick={() => void sendInstaller()}>
            {t('settings.sendInstaller')}
          </Button>
        </Row>
        <SwitchRow title={t('settings.updatePartner')} checked={bool(upd.offer_partner_update, true)} onChange={(v) => set('update', 'offer_partner_update', v)} />
        <SwitchRow title={t('settings.allowPartnerInstall')} description={t('settings.allowPartnerInstallHint')} checked={bool(upd.allow_partner_install, true)} onChange={(v) => set('update', 'allow_partner_install', v)} />
      </Card>

      <Card title={t('settings.diagnostics')}>
        <Row title={t('settings.openLogs')}>
          <Button size="sm" icon={<FolderOpen size={14} aria-hidden />} onClick={() => void hostInterface().openLogsFolder().catch(() => {})}>
            {t('settings.openLogs')}
          </Button>
        </Row>
        <Row title={t('peerLogs.title')} description={t('peerLogs.hint')}>
          <Button size="sm" icon={<FileText size={14} aria-hidden />} disabled={connState !== 'connected'} onClick={() => setLogsOpen(true)}>
            {t('peerLogs.show')}
          </Button>
        </Row>
        <Row title={t('settings.exportDiag')} description={t('settings.exportDiagHint')}>
          <Button
            size="sm"
            icon={<Archive size={14} aria-hidden />}
            loading={exporting}
            onClick={async () => {
              setExporting(true);
              await send({ type: 'export_diagnostics', target: null });
              setExporting(false);
            }}
          >
            {t('settings.exportDiag')}
          </Button>
        </Row>
        <SettingRow title={t('settings.logLevel')}>
          <SelectField
            width={160}
            ariaLabel={t('settings.logLevel')}
            value={oneOf(general.log_level, LOG_LEVELS, 'info')}
            options={LOG_LEVELS.map((l) => ({ value: l, label: l }))}
            onChange={(v) => set('general', 'log_level', v)}
          />
        </SettingRow>
        <Row
          title={t('settings.inputLatency')}
          description={
            <>
              {t('settings.inputLatencyHint')}
              <br />
              <strong>{t('settings.inputLatencyValue', { p50: formatMs(p50, lang), p95: formatMs(p95, lang), max: formatMs(max, lang) })}</strong>
            </>
          }
        />
        <Row
          title={t('settings.agentLoad')}
          description={t('settings.agentLoadValue', { cpu: dash(cpu, (n) => new Intl.NumberFormat(lang === 'en' ? 'en-US' : 'de-DE', { maximumFractionDigits: 1 }).format(n)), ram: dash(ram, (n) => formatNumber(Math.round(n), lang)) })}
        />
        <Row title={t('settings.latencyTest')} description={latency === null ? t('settings.latencyHint') : t('settings.latencyResult', { n: formatNumber(latency, lang, 1) })} status>
          <Button size="sm" onClick={() => void ping()}>
            {t('settings.latencyTest')}
          </Button>
        </Row>
      </Card>

      <Card title={t('settings.advanced')}>
        <Row title={paused ? t('settings.resume') : t('settings.pause')} description={t('settings.pauseHint')}>
          <Button size="sm" icon={paused ? <Play size={14} aria-hidden /> : <Pause size={14} aria-hidden />} onClick={() => void send({ type: 'set_paused', paused: !paused })}>
            {paused ? t('settings.resume') : t('settings.pause')}
          </Button>
        </Row>
        <Row title={t('settings.restartAgent')} description={t('settings.restartAgentHint')}>
          <Button size="sm" icon={<RotateCw size={14} aria-hidden />} onClick={() => void send({ type: 'restart_agent' })}>
            {t('settings.restartAgent')}
          </Button>
        </Row>
      </Card>

      <PeerLogsDialog open={logsOpen} onOpenChange={setLogsOpen} />
      <TextPromptDialog
        open={renaming !== null}
        onOpenChange={(o) => !o && setRenaming(null)}
        title={t('settings.renameTitle')}
        label={t('settings.renameTitle')}
        initial={renaming?.name ?? ''}
        confirmLabel={t('common.save')}
        onConfirm={(name) => renaming && void send({ type: 'rename_peer', device_id: renaming.id, name })}
      />
      <ConfirmDialog
        open={unpairing !== null}
        onOpenChange={(o) => !o && setUnpairing(null)}
        title={t('settings.unpairTitle', { name: unpairing?.name ?? '' })}
        description={t('settings.unpairBody')}
        confirmLabel={t('settings.unpair')}
        danger
        onConfirm={() => unpairing && void send({ type: 'unpair', device_id: unpairing.id })}
      />
      <Modal open={pairOpen} onOpenChange={setPairOpen} title={t('pair.title')} wide>
        {pairedName === undefined ? <PairingPanel suggestShow={bool(device.input_source)} onPaired={(n) => setPairedName(n)} /> : <PairedNotice name={pairedName} />}
      </Modal>
    </>
  );
}
