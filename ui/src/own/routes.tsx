// Routes the frame's views to the setup, settings, overview, card and pack screens.
import type { MutableRef } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import type { Role, Side, View } from '../model';
import type { NodeOverview, NotifySettings, Readiness, UiPrefs } from '../types';
import { CompanyScreen, ProfileScreen } from './cards';
import { OverviewScreen } from './overview';
import { PackScreen } from './pack';
import { SettingsScreen } from './settings';
import type { FullReadiness } from './types';
import './own.css';

export { Wizard } from './wizard';

export interface Handover { query?: string; grant?: string; peer?: string }

export interface OwnContext {
  view: View;
  side: Side;
  prefs: UiPrefs;
  overview: NodeOverview | null;
  readiness: Readiness | null;
  notifyRef: MutableRef<NotifySettings | null>;
  setPrefs: (p: UiPrefs) => void;
  setView: (v: View) => void;
  setBanner: (b: string | null) => void;
  setHandover: (h: Handover) => void;
  refresh: () => Promise<void>;
}

// The screen of the view, or null when the view is not one of these screens.
export function ownScreen(ctx: OwnContext) {
  const readiness = ctx.readiness as FullReadiness | null;
  const onRefresh = () => void ctx.refresh();
  const onOpen = (v: string) => ctx.setView(v as View);
  switch (ctx.view) {
    case 'overview':
      return (
        <OverviewScreen key={ctx.side} side={ctx.side} readiness={readiness} overview={ctx.overview} onRefresh={onRefresh} onOpen={onOpen}
          onSearch={(query) => { ctx.setHandover({ query }); ctx.setView('search'); }}
          onOpenResume={(grant) => { ctx.setHandover({ grant }); ctx.setView('resumes'); }} />
      );
    case 'profile':
      return <ProfileScreen readiness={readiness} onRefresh={onRefresh} onOpen={onOpen} />;
    case 'company':
      return <CompanyScreen readiness={readiness} onRefresh={onRefresh} onOpen={onOpen} />;
    case 'pack':
      return <PackScreen onRefresh={onRefresh} />;
    case 'settings':
      return (
        <SettingsScreen prefs={ctx.prefs} notify={ctx.notifyRef.current} readiness={readiness} onRefresh={onRefresh} onOpen={onOpen}
          onNotify={(n) => { ctx.notifyRef.current = n; }}
          onRole={(role: Role) => {
            invoke<UiPrefs>('ui_prefs_set', { role, wizardStep: null, wizardRole: null, wizardDone: null })
              .then((p) => { ctx.setPrefs(p); ctx.setView('overview'); void ctx.refresh(); })
              .catch((e) => ctx.setBanner(errorText(e)));
          }}
          onRestartWizard={() => {
            invoke<UiPrefs>('ui_prefs_set', { role: null, wizardStep: 0, wizardRole: null, wizardDone: false })
              .then(ctx.setPrefs)
              .catch((e) => ctx.setBanner(errorText(e)));
          }} />
      );
    default:
      return null;
  }
}
