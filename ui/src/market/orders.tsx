// One-off orders by role, with filters and counters.
import { useEffect, useState } from 'preact/hooks';
import { Card, type ScreenProps, cut, listOr, rfcShort } from './common';
import type { OrderView } from './records';
import { orderStatus } from '../labels';

export const ACTIVE_STATES = ['draft', 'published', 'accepted', 'funded', 'in_progress', 'delivered'];
const FILTERS: [string, string][] = [['all', 'Все'], ['active', 'Активные'], ['completed', 'Завершённые'], ['disputed', 'Споры']];

function passes(o: OrderView, filter: string): boolean {
  if (filter === 'active') return ACTIVE_STATES.includes(o.status);
  if (filter === 'completed') return o.status === 'completed';
  if (filter === 'disputed') return o.status === 'disputed';
  return true;
}

export function OrdersScreen({ side }: ScreenProps) {
  const [orders, setOrders] = useState<OrderView[]>([]);
  const [role, setRole] = useState(side === 'employer' ? 'customer' : 'worker');
  const [filter, setFilter] = useState('all');
  useEffect(() => { void listOr<OrderView>('orders_list').then(setOrders); }, []);
  const mine = orders.filter((o) => o.role === role);
  const shown = mine.filter((o) => passes(o, filter));
  const others = orders.length - mine.length;
  return (
    <div class="mk-screen mk-orders">
      <div class="mk-row">
        <button class={role === 'worker' ? 'on' : ''} data-role="worker" onClick={() => setRole('worker')}>Я исполнитель</button>
        <button class={role === 'customer' ? 'on' : ''} data-role="customer" onClick={() => setRole('customer')}>Я заказчик</button>
        <span class="mk-grow" />
        <button disabled title="появится в v0.4">+ Новый заказ</button>
      </div>
      <div class="mk-counters">
        <div><b>{mine.filter((o) => passes(o, 'active')).length}</b><span>Активные</span></div>
        <div><b>{mine.filter((o) => o.status === 'completed').length}</b><span>Завершено</span></div>
        <div><b>{mine.filter((o) => o.status === 'disputed').length}</b><span>Споры</span></div>
        <div><b>{mine.filter((o) => o.status === 'funded').length}</b><span>Эскроу</span></div>
      </div>
      <div class="mk-row">
        {FILTERS.map(([id, label]) => (
          <button key={id} class={filter === id ? 'on' : ''} data-filter={id} onClick={() => setFilter(id)}>{label}</button>
        ))}
      </div>
      <Card>
        {shown.length === 0 ? <div class="muted mk-empty">Заказов нет</div> : (
          <table class="mk-table">
            <thead><tr><th>Моя роль</th><th>Контрагент</th><th>Заказ</th><th>Цена</th><th>Статус</th><th>Срок</th><th>Создан</th><th /></tr></thead>
            <tbody>
              {shown.map((o) => (
                <tr key={o.id} data-id={o.id}>
                  <td>{o.role === 'customer' ? 'заказчик' : 'исполнитель'}</td>
                  <td>{cut(o.peer)}</td>
                  <td>{o.title}</td>
                  <td>{o.price} {o.currency}</td>
                  <td data-status={o.status}>{orderStatus(o.status)}</td>
                  <td>{rfcShort(o.deadline)}</td>
                  <td>{rfcShort(o.createdAt)}</td>
                  <td>{o.demo && <span class="mk-badge">демо</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {others > 0 && <div class="muted small mk-others">Заказов в другой роли: {others}</div>}
      </Card>
    </div>
  );
}
