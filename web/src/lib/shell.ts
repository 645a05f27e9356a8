// The one module that touches the desktop shell's script bridge. Everything else asks through here,
// so that tests can stand a fake bridge in for the shell in a plain browser.

export interface ShellEvent<T = unknown> {
	event: string;
	payload: T;
}

export interface ShellBridge {
	invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: (event: ShellEvent) => void): Promise<() => Promise<void>>;
}

function bridge(): ShellBridge | undefined {
	if (typeof window === 'undefined') return undefined;
	return (window as unknown as { __VORLUNE_SHELL__?: ShellBridge }).__VORLUNE_SHELL__;
}

/** True inside the desktop window: the shell has put its bridge on the page's global object. */
export function inDesktopWindow(): boolean {
	return bridge() !== undefined;
}

function requireBridge(): ShellBridge {
	const b = bridge();
	if (!b) throw new Error('the desktop shell is not present');
	return b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	try {
		return requireBridge().invoke(cmd, args) as Promise<T>;
	} catch (error) {
		return Promise.reject(error);
	}
}

export function listen<T = unknown>(
	event: string,
	handler: (event: ShellEvent<T>) => void
): Promise<() => Promise<void>> {
	try {
		return requireBridge().listen(event, handler as (event: ShellEvent) => void);
	} catch (error) {
		return Promise.reject(error);
	}
}
