import { ExternalLink } from 'lucide-react';
import { hostInterface } from '../host';
import { obj, str } from '../lib/safe';
import { useApp, useT } from '../store/store';
import { Button, Card, PageHeader } from '../components/ui';
import { useAppliedTheme } from './theme';
import logoNavy from '../assets/velmora-navy.svg';
import logoWhite from '../assets/velmora-white.svg';

export const MAKER_SITE = 'https://velmora.de';

// The outside components the app and its web UI are built from, with their licences.
export const LICENCE_ROWS: [string, string][] = [
  ['Corvane', 'MIT OR Apache-2.0'],
  ['Montserrat', 'OFL-1.1'],
  ['GTK, WebKitGTK / WebView2', 'LGPL-2.1-or-later / BSD-3-Clause'],
  ['React', 'MIT'],
  ['Radix UI', 'MIT'],
  ['Motion', 'MIT'],
  ['Zustand', 'MIT'],
  ['Lucide', 'ISC'],
];

export function AboutPage() {
  const t = useT();
  const state = useApp((s) => s.state);
  const appInfo = useApp((s) => s.appInfo);
  const theme = useAppliedTheme();
  const version = str(obj(state?.device).version) || appInfo?.version || '';
  return (
    <>
      <PageHeader title={t('about.title')} />
      <Card>
        <div className="about-hero">
          <img src="/favicon.png" width={96} height={96} alt="" />
          <div>
            <div className="t-display">Corvane</div>
            <p>{t('about.tagline')}</p>
            <p className="muted">{t('about.version', { version })}</p>
            <p className="about-by">
              {t('about.by')} <img src={theme === 'dark' ? logoWhite : logoNavy} alt="velmora" height={20} />
            </p>
          </div>
        </div>
      </Card>
      <Card>
        <p>{t('about.privacy')}</p>
        {t("about.licenseOwn") ? <p className="muted">{t("about.licenseOwn")}</p> : null}
        <Button icon={<ExternalLink size={16} aria-hidden />} onClick={() => void hostInterface().openUrl(MAKER_SITE).catch(() => {})}>
          {t('about.website')}
        </Button>
      </Card>
      <Card title={t('about.licenses')} subtitle={t('about.licensesNote')}>
        <table className="licences">
          <tbody>
            {LICENCE_ROWS.map(([name, licence]) => (
              <tr key={name}>
                <td>{name}</td>
                <td>{licence}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
    </>
  );
}
