// One WebSocket connection made by the host's WebSocket client, seen from the
// UI: its id and the listeners that get every delivered item in order.
import { createChannel, invoke, type BridgeChannel } from '../core/native';

export type CloseData = { code: number; reason: string };

// What the host delivers for each event on the connection.
export type DeliveredItem =
  | { type: 'Text'; data: string }
  | { type: 'Binary'; data: number[] }
  | { type: 'Ping' | 'Pong'; data: number[] }
  | { type: 'Close'; data: CloseData | null }
  // A read failure; it says "error" when the connection is over.
  | string;

export type OutgoingMessage =
  | { type: 'Text'; data: string }
  | { type: 'Binary'; data: number[] }
  | { type: 'Close'; data: CloseData };

export type Listener = (item: DeliveredItem) => void;

export const CLIENT_CLOSE: OutgoingMessage = { type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } };

// Items can arrive before anyone listens: a server that closes or cuts the
// connection right after its handshake. The newest this many are kept for
// the first listener, so the end of the connection is never lost.
export const EARLY_ITEMS_MAX = 64;

// The listeners, and until the first of them comes the items that wait for it.
interface Audience {
  listeners: Set<Listener>;
  early: DeliveredItem[] | undefined;
}

const isByteList = (value: unknown): value is number[] =>
  Array.isArray(value) && value.every((b) => typeof b === 'number');

export function outgoingForm(message: unknown): OutgoingMessage {
  if (typeof message === 'string') return { type: 'Text', data: message };
  if (isByteList(message)) return { type: 'Binary', data: message };
  if (message !== null && typeof message === 'object' && !Array.isArray(message) && 'type' in message)
    return message as OutgoingMessage;
  throw new Error('WebSocket message must be a text, a list of byte values or an object with a type');
}

export class EventsConnection {
  private constructor(
    readonly id: number,
    private readonly audience: Audience,
    private readonly channel: BridgeChannel<DeliveredItem>,
  ) {}

  // Rejects with the host's text when the handshake is refused or fails.
  // The headers go to the host only; they are never logged here.
  static async connect(url: string, headers: Record<string, string> = {}): Promise<EventsConnection> {
    const audience: Audience = { listeners: new Set(), early: [] };
    const onMessage = createChannel<DeliveredItem>((item) => {
      if (audience.early) {
        audience.early.push(item);
        if (audience.early.length > EARLY_ITEMS_MAX) audience.early.shift();
        return;
      }
      // A copy: a listener may remove itself or others while items are handed out.
      for (const listener of [...audience.listeners]) listener(item);
    });
    let id: number;
    try {
      id = await invoke<number>('plugin:websocket|connect', {
        url,
        onMessage,
        config: { headers: Object.entries(headers) },
      });
    } catch (error) {
      // A refused handshake leaves nothing to deliver; without this every
      // retry would leave one more channel in the shell for the life of the app.
      onMessage.close();
      throw error;
    }
    return new EventsConnection(id, audience, onMessage);
  }

  addListener(listener: Listener): () => void {
    const { listeners } = this.audience;
    listeners.add(listener);
    const early = this.audience.early ?? [];
    this.audience.early = undefined;
    for (const item of early) if (listeners.has(listener)) listener(item);
    return () => void listeners.delete(listener);
  }

  async send(message: string | number[] | OutgoingMessage): Promise<void> {
    await invoke('plugin:websocket|send', { id: this.id, message: outgoingForm(message) });
  }

  // Sends the close form and lets the shell forget the channel: what the
  // connection would still deliver is of no use to anyone.
  disconnect(): Promise<void> {
    return this.send(CLIENT_CLOSE).finally(() => {
      this.audience.listeners.clear();
      this.audience.early = undefined;
      this.channel.close();
    });
  }
}
