import { describe, expect, it } from 'vitest';
import { folderOf } from './ShowInFolder';

describe('the folder a written file is in', () => {
  it.each([
    ['/home/ada/out/orders.csv', '/home/ada/out'],
    ['/orders.csv', '/'],
    ['/home/ada/dump.dir/', '/home/ada'],
    ['orders.csv', '.'],
    ['/', '/'],
  ])('%s is in %s', (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });
});
