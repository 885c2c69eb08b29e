import { afterEach, describe, expect, it, vi } from 'vitest';
import { QUOTED } from '../test/quotedTexts';
import { de } from './de';
import { en } from './en';
import { hasText, resolveLanguage, translate } from './index';

// The catalogue's keys by area, as the UI uses them.
const AREAS: Record<string, string> = {
  common: 'cancel save close back next change remove rename add auto comingSoon unavailable thisDevice pc laptop otherDevice ms mbit demo',
  win: 'minimize maximize restore close',
  shell: 'nav skipToContent',
  nav: 'dashboard screens audio files focus hotkeys settings about',
  agent: 'offlineTitle offlineBody starting startFailed lost errorGeneric errorOffline errorTimeout',
  conn: 'connected degraded connecting handshaking reconnecting discovering idle paused connectedTo',
  link: 'wired wireless unknown',
  quality: 'excellent good fair poor',
  warn: 'network_public network_public.body network_public.action peer_network_public vpn_route peer_vpn_route no_encoder no_virtual_display no_virtual_audio firewall version_mismatch elevation headset_missing dismiss elevation.body elevation.action elevation.restarting sas_unavailable sas_unavailable.body capture_failed capture_failed.body audio_capture audio_capture.body no_encoder.body no_virtual_display.body no_virtual_audio.body firewall.body headset_missing.body version_mismatch.body',
  peerLogs: 'title titleFrom hint show description copy openFolder refresh loading none file filter lines truncated',
  dash: 'title subtitle noPeerTitle noPeerBody pair roleInput roleStream since chips focusStart focusStop focusStarting focusStopping focusNeedPeer focusDisabled focusModeFull focusModeSplit focusModeWindow location locationHere locationThere jump jumpBack lock unlock quality rtt link peerVersion audioLatency sparkline recent updateAvailable updateAvailableHint inputLatencyHint',
  chip: 'input laptopAudio camera camera.tip mic clipboard focus input.tip laptopAudio.tip mic.tip clipboard.tip focus.tip mic.unavailable',
  live: 'off ready live unavailable',
  screens: 'title subtitle canvas hint empty quick sideLeft sideRight sideTop sideBottom tileInfo tileOf optionsTitle delay delayHint modifier modifierHint modNone modCtrl modAlt modShift corner cornerHint cornerValue doubleBump doubleBumpHint oneToOne oneToOneHint hideCursor hideCursorHint',
  audio: 'title subtitle notHeadsetDevice laptopToHeadset laptopToHeadsetSub output systemDefault input defaultComm virtualTag volume mute mutedNow level latencyValue codec codecAuto codecPcm codecOpus codecNow codecHint opusBitrate testTone muteLocal muteLocalHint testToneHint deviceMissing refresh cameraTitle cameraSub cameraOn cameraOnlyWhenUsed cameraDevice cameraFirst cameraPause cameraPauseHint cameraNow micTitle micSub micUnavailableTitle micUnavailableBody micOnlyWhenUsed micOnlyWhenUsedHint micSetDefault micSetDefaultHint micHotkey',
  files: 'title subtitle drop dropActive dropOr pick needPeer history historyEmpty sent received statusRunning statusDone statusFailed statusCancelled showInFolder clearHistory fileCount targetTitle targetFolder targetDefault openFolder parallel parallelHint',
  clip: 'title send sendHint receive receiveHint images richText filesOnArrival filesOnArrivalHint files sensitive sensitiveHint maxSize eager eagerHint',
  focus: 'title subtitle unavailableTitle preview previewAlt previewLaptop previewPc previewNative mode modeFull modeFullHint modeSplit modeSplitHint modeWindow modeWindowHint splitSide splitWidth left right monitor monitorCursor monitorN resolution resolutionAuto fps fpsAuto fpsValue codec codecHevc codecAv1 codecH264 quality qualityAuto qualityManual bitrate yuv444 yuv444Hint disableInternal disableInternalHint lidAuto lidAutoHint lidNothing lidNothingHint advanced display laptopAutomation liveStats stat.fps stat.bitrate stat.loss stat.encode stat.network stat.decode stat.total start stop',
  hotkeys: 'title subtitle change recording recordingHint reset resetAll custom conflict conflictBanner needModifier unsupported note',
  hotkey: 'focus_cycle focus_cycle.desc focus_split focus_split.desc lock_cursor lock_cursor.desc jump_other jump_other.desc mic_mute mic_mute.desc laptop_audio_mute laptop_audio_mute.desc stats_overlay stats_overlay.desc send_sas send_sas.desc emergency emergency.desc',
  settings: 'title subtitle general autostart autostartHint keepTeamsOnline keepTeamsOnlineHint keepTeamsOnlineIdle logonScreen logonScreenHint language langAuto langDe langEn theme themeSystem themeLight themeDark thisDevice deviceName roleInput roleHeadset roleStream devices devicesEmpty online offline fingerprint pairNew unpair unpairTitle unpairBody renameTitle network port portHint bindAddress bindAddressHint advertise advertiseHint automatic manualHosts manualHostsHint manualHostPlaceholder updates version checkUpdate checking upToDate updateAvailable openRelease updateFailed updateAuto updatePartner allowPartnerInstall allowPartnerInstallHint diagnostics openLogs exportDiag exportDiagHint exportDone logLevel latencyTest latencyResult latencyHint advanced restartAgent restartAgentHint pause pauseHint resume sendInstaller sendInstallerHint sendInstallerBadName inputLatency inputLatencyHint inputLatencyValue agentLoad agentLoadValue',
  update: 'mismatchTitle mismatchBody',
  logon: 'title body',
  pu: 'offerTitle offerBody accept decline readyTitle readyBody start later launchFailed pushTitle pushHint pushHintConfirm pushHintBuild pickHint pushBusy pushButton confirmOnPartner pullTitle pullHint pullBusy pullButton',
  about: 'title tagline version by website licenseOwn licenses licensesNote privacy',
  pair: 'title showCode enterCode codeIntro codeValid newCode waiting found searching noneFound paired codeLabel codeLabelFor codeDigit connect pairing myAddress manual manualPlaceholder success failed otherSideHint',
  onb: 'step skip welcomeTitle welcomeTagline welcomeBody start nameTitle nameBody nameLabel roleTitle roleBody rolePc rolePcBody roleLaptop roleLaptopBody pairTitle pairBody layoutTitle layoutBody layoutWaiting audioTitle audioBody audioHeadset audioTest audioMic audioMicSoon audioElsewhere finishTitleConnected finishTitleNotConnected finishBodyConnected finishBodyNot finishOpen hotkeyFocus hotkeyJump hotkeyEmergency footer',
  flyout: 'open noState',
};
const KEYS = Object.entries(AREAS).flatMap(([area, rest]) => rest.split(' ').map((k) => `${area}.${k}`));

const NAMES = new Set('n name version peer own error w h time device app total size screen scale res ram mode max limit keys from fp fps current cpu codec anchor action p50 p95'.split(' '));

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]!).sort();
}

describe('the two tables', () => {
  it('hold exactly the catalogue keys', () => {
    expect(KEYS).toHaveLength(527);
    expect(new Set(KEYS).size).toBe(527);
    expect(Object.keys(de).sort()).toEqual([...KEYS].sort());
    expect(Object.keys(en).sort()).toEqual([...KEYS].sort());
  });

  it('use the same placeholders in both languages, from the known names', () => {
    for (const key of KEYS) {
      expect(placeholders(en[key]!), key).toEqual(placeholders(de[key]!));
      for (const p of placeholders(de[key]!)) expect(NAMES.has(p), `${key}: {${p}}`).toBe(true);
    }
  });

  it('leave no text empty but the one meant to be', () => {
    for (const key of KEYS) {
      if (key === 'about.licenseOwn') continue;
      expect(de[key]!.trim(), key).not.toBe('');
      expect(en[key]!.trim(), key).not.toBe('');
    }
  });

  // The quoted texts, and two more whose exact words the pages rely on.
  it.each([
    ...QUOTED,
    ['settings.sendInstallerBadName', 'Die Version konnte nicht aus dem Dateinamen gelesen werden (erwartet: Corvane-Setup-x.y.z.exe).', 'Could not read the version from the file name (expected: Corvane-Setup-x.y.z.exe).'],
    ['hotkey.emergency.desc', 'Gibt Maus und Tastatur zurück und beendet den Fokusmodus.', 'Gives mouse and keyboard back and ends focus mode.'],
  ])('%s reads as given', (key, deText, enText) => {
    expect(de[key]).toBe(deText);
    expect(en[key]).toBe(enText);
  });
});

describe('translate', () => {
  it('fills placeholders, keeps missing ones and inserts 0', () => {
    expect(translate('en', 'common.ms', { n: 12 })).toBe('12 ms');
    expect(translate('en', 'common.ms')).toBe('{n} ms');
    expect(translate('de', 'common.ms', { n: 0 })).toBe('0 ms');
    expect(translate('de', 'pu.offerBody', { from: 'Laptop', version: null })).toBe('Das Gerät Laptop bietet Version {version} an ({size}). Installieren?');
  });

  it('falls back to German, then to the key', () => {
    const saved = en['nav.about'];
    delete en['nav.about'];
    try {
      expect(translate('en', 'nav.about')).toBe('Über');
    } finally {
      en['nav.about'] = saved!;
    }
    expect(translate('en', 'no.such.key')).toBe('no.such.key');
    expect(hasText('nav.about')).toBe(true);
    expect(hasText('no.such.key')).toBe(false);
    expect(hasText('toString')).toBe(false);
  });
});

describe('resolveLanguage', () => {
  afterEach(() => vi.unstubAllGlobals());
  it.each([
    ['de', 'en-US', 'de'],
    ['en', 'de-DE', 'en'],
    ['auto', 'de-AT', 'de'],
    ['auto', 'en-GB', 'en'],
    ['auto', 'fr', 'en'],
    ['auto', 'DE-ch', 'de'],
    [undefined, 'de', 'de'],
    ['auto', '', 'de'],
  ])('%s with the browser on %s gives %s', (setting, browser, lang) => {
    vi.stubGlobal('navigator', { language: browser });
    expect(resolveLanguage(setting)).toBe(lang);
  });
});
