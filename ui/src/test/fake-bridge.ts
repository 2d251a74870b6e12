// A stand-in for the program's page bridge, for tests that run the page outside
// the program.
import type { Bridge, BridgeChannel, BridgeEvent } from '../lib/bridge';

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
}

export type Answer = (command: string, args: Record<string, unknown> | undefined) => Promise<unknown>;

export interface FakeBridge {
  calls: Call[];
  /** Every use of the bridge in order: "invoke:<command>" or "listen:<event>". */
  order: string[];
  /** The channels passed as arguments, by the text they are sent as. */
  channel(text: string): BridgeChannel;
  /** Every acknowledgement the page sent, as [channel id, total]. */
  acks: [number, number][];
  emit(event: string, payload: unknown): void;
  remove(): void;
}

export function installFakeBridge(answer: Answer): FakeBridge {
  const calls: Call[] = [];
  const order: string[] = [];
  const channels = new Map<string, BridgeChannel>();
  const acks: [number, number][] = [];
  const listeners = new Map<string, ((e: BridgeEvent) => void)[]>();
  let nextChannel = 1;
  let nextListener = 1;

  class Channel implements BridgeChannel {
    readonly id = nextChannel++;
    onmessage: (message: unknown) => void = () => {};
    constructor() {
      channels.set(this.toJSON(), this);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
    acknowledge(total: number) {
      acks.push([this.id, total]);
    }
  }

  const bridge: Bridge = {
    invoke(command, args) {
      // What the program receives: the arguments as JSON, channels as their text.
      const sent = args === undefined ? undefined : (JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
      calls.push({ command, args: sent });
      order.push(`invoke:${command}`);
      return answer(command, sent);
    },
    Channel,
    event: {
      async listen(event, handler) {
        order.push(`listen:${event}`);
        listeners.set(event, [...(listeners.get(event) ?? []), handler]);
        return nextListener++;
      },
      async unlisten() {},
    },
  };
  window.__BRIVEX__ = bridge;

  return {
    calls,
    order,
    acks,
    channel(text) {
      const ch = channels.get(text);
      if (!ch) throw new Error(`no channel ${text}`);
      return ch;
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
    remove() {
      delete window.__BRIVEX__;
    },
  };
}

/** The program's answer to a command it does not have. */
export const notFound: Answer = (command) => Promise.reject(`command ${command} not found`);
