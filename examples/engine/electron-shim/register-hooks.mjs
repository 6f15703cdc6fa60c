// Hooks module the engine is started with; the sample engine needs none.
export {};
