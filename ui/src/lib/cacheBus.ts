// Mutating calls tell open views to reload through this bus.

export type CacheScope = 'objects' | 'buckets';
type Listener = (scope: CacheScope) => void;

const listeners = new Set<Listener>();

export function invalidateCache(scope: CacheScope = 'objects'): void {
  for (const listener of [...listeners]) listener(scope);
}

export function subscribeCacheInvalidation(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
