import { describe, expect, it } from 'vitest';
import { defineMachine, publisherMachine, viewerMachine } from './machines';

describe('publisherMachine', () => {
	it('starts idle and only "ended" is terminal', () => {
		expect(publisherMachine.initial).toBe('idle');
		expect([...publisherMachine.terminal]).toEqual(['ended']);
		expect(publisherMachine.isTerminal('ended')).toBe(true);
		expect(publisherMachine.isTerminal('error')).toBe(false);
	});

	it.each([
		['idle', 'stop', undefined],
		['preparing', 'stop', undefined],
		['ready', 'stop', 'ended'],
		['choosing-source', 'stop', 'ended'],
		['connecting', 'stop', 'stopping'],
		['live', 'stop', 'stopping'],
		['stopping', 'stopped', 'ended'],
		['ended', 'error', undefined],
		['preparing', 'error', 'error'],
		['error', 'error', 'error'],
		['error', 'reset', 'idle'],
		['reconnecting', 'published', undefined],
		['reconnecting', 'network-restored', 'live'],
		['publishing', 'published', 'live'],
		['choosing-source', 'source-cancelled', 'ready'],
		['live', 'no-such-event', undefined],
		['live', 'constructor', undefined],
		['no-such-state', 'error', 'error']
	])('%s + %s → %s', (state, event, next) => {
		expect(publisherMachine.transition(state, event)).toBe(next);
	});
});

describe('viewerMachine', () => {
	it.each([
		['live', 'unavailable', 'unavailable'],
		['waiting', 'end', 'ended'],
		['ended', 'retry', undefined],
		['ended', 'end', undefined],
		['connecting', 'wait', undefined],
		['unavailable', 'retry', 'loading'],
		['reconnecting', 'live', 'live'],
		['loading', 'error', 'error']
	])('%s + %s → %s', (state, event, next) => {
		expect(viewerMachine.transition(state, event)).toBe(next);
	});
});

describe('defineMachine', () => {
	it('prefers a state\'s own entry over a global event of the same name', () => {
		const m = defineMachine('a', [], { a: { go: 'b' }, b: {} }, { go: 'z' });
		expect(m.transition('a', 'go')).toBe('b');
		expect(m.transition('b', 'go')).toBe('z');
	});

	it('lets a terminal state keep its own entries while ignoring global events', () => {
		const m = defineMachine('a', ['t'], { t: { revive: 'a' } }, { fail: 'f' });
		expect(m.transition('t', 'revive')).toBe('a');
		expect(m.transition('t', 'fail')).toBeUndefined();
	});
});
