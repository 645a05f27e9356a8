/** The coarse status that the trace under a page header shows. */
export type TraceState = 'idle' | 'ready' | 'live' | 'reconnecting' | 'ended';
