// Table-driven state machines. They hold no current state: their users keep it and ask for the next.

export interface StateMachine {
	readonly initial: string;
	readonly terminal: ReadonlySet<string>;
	isTerminal(state: string): boolean;
	transition(state: string, event: string): string | undefined;
}

type Table = Record<string, Record<string, string>>;

export function defineMachine(
	initial: string,
	terminal: readonly string[],
	table: Table,
	globalEvents: Record<string, string> = {}
): StateMachine {
	const terminalSet: ReadonlySet<string> = new Set(terminal);
	const own = new Map(Object.entries(table).map(([s, events]) => [s, new Map(Object.entries(events))]));
	const global = new Map(Object.entries(globalEvents));
	return Object.freeze({
		initial,
		terminal: terminalSet,
		isTerminal: (state: string) => terminalSet.has(state),
		transition(state: string, event: string) {
			const next = own.get(state)?.get(event);
			if (next !== undefined) return next;
			// Terminal states ignore global events.
			if (terminalSet.has(state)) return undefined;
			return global.get(event);
		}
	});
}

export const publisherMachine = defineMachine(
	'idle',
	['ended'],
	{
		idle: { prepare: 'preparing' },
		preparing: { ready: 'ready' },
		ready: { 'pick-source': 'choosing-source', stop: 'ended' },
		'choosing-source': { 'source-cancelled': 'ready', 'source-acquired': 'connecting', stop: 'ended' },
		connecting: { connected: 'publishing', 'network-lost': 'reconnecting', stop: 'stopping' },
		publishing: { published: 'live', 'network-lost': 'reconnecting', stop: 'stopping' },
		live: { 'network-lost': 'reconnecting', stop: 'stopping' },
		reconnecting: { 'network-restored': 'live', stop: 'stopping' },
		stopping: { stopped: 'ended' },
		ended: {},
		error: { reset: 'idle' }
	},
	{ error: 'error' }
);

export const viewerMachine = defineMachine(
	'loading',
	['ended'],
	{
		loading: { wait: 'waiting', connect: 'connecting', live: 'live' },
		waiting: { connect: 'connecting', live: 'live' },
		connecting: { live: 'live', 'network-lost': 'reconnecting' },
		live: { 'network-lost': 'reconnecting', end: 'ended' },
		reconnecting: { 'network-restored': 'live', live: 'live', end: 'ended' },
		ended: {},
		unavailable: { retry: 'loading' },
		error: { retry: 'loading' }
	},
	{ end: 'ended', unavailable: 'unavailable', error: 'error' }
);
