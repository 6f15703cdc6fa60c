// Freeze dump of a hung engine: node freeze-dump.mjs <pid> <out file>. The sample
// records what was asked and when; a real engine asks its inspector for the stacks.
import { writeFileSync } from 'node:fs';

const [pid, out] = process.argv.slice(2);
writeFileSync(out, `freeze dump requested for pid ${pid} at ${new Date().toISOString()}\n`);
