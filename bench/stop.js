// A benchmark's clean-up, run once: at its normal end, or when SIGINT or SIGTERM stops it
// midway (the program then exits 128 + the signal), so that no window, bucket or test data stays.
export function stopOnce(cleanUp) {
  let done;
  const once = () => (done ??= cleanUp());
  for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15]])
    process.once(signal, () => once().finally(() => process.exit(128 + number)));
  return once;
}
