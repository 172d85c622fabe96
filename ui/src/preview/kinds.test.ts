import { describe, expect, it } from 'vitest';
import { editorLanguage, previewKind } from './kinds';

describe('previewKind', () => {
  it.each([
    ['photo.JPG', null, 'image'],
    ['data.bin', 'application/json', 'text'],
    ['data.bin', 'application/json; charset=utf-8', 'text'],
    ['README', null, 'text'],
    ['.env', null, 'text'],
    ['archive.zip', null, 'binary'],
    ['archive.zip', 'application/octet-stream', 'binary'],
    ['feed', 'application/atom+xml', 'text'],
    ['clip.ogg', null, 'video'],
    ['song', 'audio/mpeg', 'audio'],
    ['doc.pdf', null, 'pdf'],
    ['x.txt', 'IMAGE/PNG', 'image'],
    ['main.tf', 'application/x-terraform', 'text'],
    ['report.docx', null, 'binary'],
  ])('%s with %s is %s', (name, type, kind) => {
    expect(previewKind(name, type)).toBe(kind);
  });
});

describe('editorLanguage', () => {
  it.each([
    ['config', 'application/ld+json', 'json'],
    ['config.txt', 'application/x-yaml', 'yaml'],
    ['feed', 'text/xml', 'xml'],
    ['pyproject', 'application/toml', 'ini'],
    ['app.tsx', null, 'typescript'],
    ['Cargo.lock', null, 'json'],
    ['run.PS1', null, 'bat'],
    ['notes.md', 'text/plain', 'markdown'],
    ['main.tf', null, 'hcl'],
    ['Dockerfile', null, 'plaintext'],
    ['x.dockerfile', null, 'dockerfile'],
    ['unknown.xyz', null, 'plaintext'],
  ])('%s with %s edits as %s', (name, type, language) => {
    expect(editorLanguage(name, type)).toBe(language);
  });
});
