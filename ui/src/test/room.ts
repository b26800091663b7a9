/**
 * Room for a loaded machine: a wait or hook that can span a page's first load or a worker gets
 * loadRoom, and a test holding such waits room for several of them.
 */
export const loadRoom = 20_000;
export const testRoom = 3 * loadRoom;
