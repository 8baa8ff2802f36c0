import { describe, expect, it } from 'vitest';
import { Api, Connection, Tag } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { connectionMatches, looksLikeTagId, NEW_TAG_COLOR, shownTags, tagIdsForSave, textOn } from './tags';

const catalogue: Tag[] = [
  { id: 'tag-production', label: 'Production', color: '#ef4444' },
  { id: 'tag-0b7e4c8e-1c1d-4d7a-9a53-3c1f7c0f9e21', label: 'eu-west', color: '#3b82f6' },
];
const gone = 'tag-5f0c2d1e-8a7b-4c3d-9e8f-0a1b2c3d4e5f';

describe('shownTags', () => {
  it('shows catalogue tags, keeps older free text, and hides ids of deleted tags', () => {
    const shown = shownTags(['tag-production', 'legacy', gone, 'tag-staging', 'tag-production', ' '], catalogue);
    expect(shown).toEqual([
      { kind: 'tag', value: 'tag-production', tag: catalogue[0] },
      { kind: 'text', value: 'legacy', label: 'legacy' },
    ]);
  });
  it.each([
    ['tag-local', true], [gone, true], ['tag-prod', false], ['tag-5F0C2D1E-8A7B-4C3D-9E8F-0A1B2C3D4E5F', false], ['prod', false],
  ])('%s is a made id: %s', (value, made) => {
    expect(looksLikeTagId(value)).toBe(made);
  });
});

describe('tagIdsForSave', () => {
  it('turns free text into catalogue tags, found by label or created once, and drops dangling ids', async () => {
    let n = 0;
    const bridge = new ScriptedBridge().on('connections_tags_create', (args) => {
      const data = args.data as { label: string; color: string };
      return { id: `tag-new-${++n}`, label: data.label, color: data.color };
    });
    const api = new Api(bridge);
    const { ids, created } = await tagIdsForSave(
      ['PRODUCTION', 'staging', gone, 'tag-0b7e4c8e-1c1d-4d7a-9a53-3c1f7c0f9e21', 'Staging ', 'tag-production'],
      catalogue,
      (label, color) => api.createTag(label, color),
    );
    expect(ids).toEqual(['tag-production', 'tag-new-1', 'tag-0b7e4c8e-1c1d-4d7a-9a53-3c1f7c0f9e21']);
    expect(created.map((t) => t.label)).toEqual(['staging']);
    // The core needs the colour as well as the label.
    expect(bridge.called('connections_tags_create').map((c) => c.args)).toEqual([{ data: { label: 'staging', color: NEW_TAG_COLOR } }]);
  });

  it('stores nothing new when every value is already a tag', async () => {
    const create = () => Promise.reject(new Error('must not create'));
    await expect(tagIdsForSave(['tag-production'], catalogue, create)).resolves.toEqual({ ids: ['tag-production'], created: [] });
  });
});

describe('connectionMatches', () => {
  const conn = (name: string, tags?: string[]): Connection => ({
    id: name, name, type: 'sqlite', favorite: false, readOnly: false, status: 'inactive', config: { type: 'sqlite' }, tags,
  });
  const orders = conn('orders', ['tag-production']);
  const legacy = conn('old', ['Production', 'misc']);
  const none = conn('scratch');
  const stale = conn('stale', [gone]);
  it.each([
    ['', null, [orders, legacy, none, stale]],
    ['ORD', null, [orders]],
    ['prod', null, [orders, legacy]],
    ['misc', null, [legacy]],
    // A deleted tag's id is not searchable text.
    ['5f0c', null, []],
    ['', 'tag-production', [orders, legacy]],
    ['old', 'tag-production', [legacy]],
    ['', 'tag-0b7e4c8e-1c1d-4d7a-9a53-3c1f7c0f9e21', []],
  ])('text %j, tag %s', (text, tag, expected) => {
    expect([orders, legacy, none, stale].filter((c) => connectionMatches(c, text, tag, catalogue))).toEqual(expected);
  });
});

describe('textOn', () => {
  it.each([['#ffffff', '#111'], ['#ef4444', '#fff'], ['#f59e0b', '#111'], ['red', 'inherit']])('%s', (c, t) => expect(textOn(c)).toBe(t));
});
