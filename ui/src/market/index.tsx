// The market, access, chat, trust and tool screens, by view.
import type { View } from '../model';
import { AiScreen } from './ai';
import { ChatScreen } from './chat';
import type { ScreenProps } from './common';
import { InboxScreen } from './inbox';
import { OrdersScreen } from './orders';
import { RelaysScreen } from './relays';
import { RequestsScreen } from './requests';
import { ResumesScreen } from './resumes';
import { SearchScreen } from './search';
import { TrustScreen } from './trust';
import './market.css';

const SCREENS = {
  search: SearchScreen, requests: RequestsScreen, resumes: ResumesScreen, inbox: InboxScreen, chat: ChatScreen,
  orders: OrdersScreen, trust: TrustScreen, relays: RelaysScreen, ai: AiScreen,
} as const;
type MarketViewName = keyof typeof SCREENS;

export function isMarketView(v: View): v is MarketViewName {
  return v in SCREENS;
}

export function MarketView({ view, ...props }: ScreenProps & { view: MarketViewName }) {
  const Screen = SCREENS[view];
  return <Screen key={view} {...props} />;
}

export { handOver } from './handover';
