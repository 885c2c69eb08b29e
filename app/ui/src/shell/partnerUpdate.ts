import { compareVersions, installerVersion } from '../lib/format';
import { obj, str, strOrNull } from '../lib/safe';
import type { HostInterface } from '../host';
import type { AppState, StoreState } from '../store/store';

export interface PartnerUpdateModel {
  own: string;
  peer: string | null;
  name: string;
  comparison: number | null;
  otherBuild: boolean;
  direction: 'push' | 'pull' | null;
  busy: boolean;
  installerAvailable: boolean;
  partnerRemote: boolean;
}

export function partnerUpdateModel(state: AppState | null): PartnerUpdateModel {
  const s = obj(state);
  const device = obj(s.device);
  const connection = obj(s.connection);
  const update = obj(s.update);
  const own = str(device.version);
  const peer = strOrNull(connection.peer_version);
  const name = str(obj(connection.peer).name);
  const linked = connection.state === 'connected' || connection.state === 'degraded';
  const comparison = linked && own !== '' && peer !== null ? compareVersions(own, peer) : null;
  const otherBuild = comparison === 0 && own !== peer;
  const partnerRemote = update.partner_remote === true;
  let direction: PartnerUpdateModel['direction'] = null;
  if (comparison !== null && (comparison !== 0 || otherBuild)) {
    if (comparison > 0 || otherBuild) direction = 'push';
    else if (partnerRemote) direction = 'pull';
  }
  const busy =
    direction === 'push' ? update.partner_updating !== null && update.partner_updating !== undefined
    : direction === 'pull' ? update.updating_from_partner === true
    : false;
  return { own, peer, name, comparison, otherBuild, direction, busy, installerAvailable: update.installer_available === true, partnerRemote };
}

export async function runPartnerUpdate(
  model: PartnerUpdateModel,
  store: Pick<StoreState, 'send' | 'pushToast' | 't'>,
  host: Pick<HostInterface, 'pickInstaller'>,
): Promise<void> {
  if (model.direction === 'pull') {
    await store.send({ type: 'request_partner_update' });
    return;
  }
  if (model.direction !== 'push') return;
  let reply: unknown;
  if (model.installerAvailable) {
    reply = await store.send({ type: 'update_partner' });
  } else {
    let path: string | null;
    try {
      path = await host.pickInstaller();
    } catch {
      path = null;
    }
    if (!path) return;
    const version = installerVersion(path);
    if (!version) {
      store.pushToast({ level: 'error', text: store.t('settings.sendInstallerBadName') });
      return;
    }
    reply = await store.send({ type: 'offer_partner_update', path, version, install: true });
  }
  if (obj(reply).confirm_on_partner === true) {
    store.pushToast({ level: 'info', text: store.t('pu.confirmOnPartner', { name: model.name }) });
  }
}
