// Command answers that a test settles by hand, in the order it chooses.

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface PendingCall {
  command: string;
  args: unknown[];
  answer: Deferred;
}

/** A command layer whose every call waits for the test: `take(name)` hands out the oldest
 * call of that command not yet taken. */
export class FakeCommands {
  readonly calls: PendingCall[] = [];
  private taken = new Set<PendingCall>();

  fn<A extends unknown[], R = unknown>(command: string): (...args: A) => Promise<R> {
    return (...args: A) => {
      const answer = deferred();
      this.calls.push({ command, args, answer });
      return answer.promise as Promise<R>;
    };
  }

  /** The arguments of every call of `command`, in order. */
  of(command: string): unknown[][] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  take(command: string): PendingCall {
    const call = this.calls.find((c) => c.command === command && !this.taken.has(c));
    if (!call) throw new Error(`no pending ${command} call; calls: ${this.calls.map((c) => c.command).join(', ')}`);
    this.taken.add(call);
    return call;
  }
}

/** Lets every settled promise run its continuations. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
