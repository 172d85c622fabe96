import { describe, expect, it } from 'vitest';
import { searchTarget } from '../frame/SearchBox';
import { homeTarget } from '../pages/openAddress';

const discovered = { 'known-bucket': 'ap-southeast-1' };

describe('home page addresses', () => {
  it.each([
    ['s3://my-bucket@eu-west-1/photos', '/bucket?name=my-bucket&region=eu-west-1&prefix=photos%2F', 's3://my-bucket@eu-west-1/photos/'],
    ['  s3://my-bucket/data  ', '/bucket?name=my-bucket&region=eu-central-1&prefix=data%2F', 's3://my-bucket/data/'],
    ['s3://my-bucket/a/report.pdf', '/bucket?name=my-bucket&region=eu-central-1&prefix=a%2Freport.pdf', 's3://my-bucket/a/report.pdf'],
    ['s3://my-bucket/a/report.pdf/', '/bucket?name=my-bucket&region=eu-central-1&prefix=a%2Freport.pdf%2F', 's3://my-bucket/a/report.pdf/'],
    ['s3://my-bucket/v1.', '/bucket?name=my-bucket&region=eu-central-1&prefix=v1.%2F', 's3://my-bucket/v1./'],
    ['s3://my-bucket/x.abcdefghijk', '/bucket?name=my-bucket&region=eu-central-1&prefix=x.abcdefghijk%2F', 's3://my-bucket/x.abcdefghijk/'],
    ['s3://my-bucket', '/bucket?name=my-bucket&region=eu-central-1', 's3://my-bucket/'],
    ['s3://my-bucket/', '/bucket?name=my-bucket&region=eu-central-1', 's3://my-bucket/'],
    ['s3://known-bucket/x/', '/bucket?name=known-bucket&region=ap-southeast-1&prefix=x%2F', 's3://known-bucket/x/'],
    ['s3://My.Bucket-1/a b/', '/bucket?name=My.Bucket-1&region=eu-central-1&prefix=a%20b%2F', 's3://My.Bucket-1/a b/'],
  ])('%s opens %s', (text, path, recent) => {
    expect(homeTarget(text, discovered, 'eu-central-1')).toMatchObject({ path, recent });
  });

  it.each([
    ['', 'empty'],
    ['   ', 'empty'],
    ['s3://ab/x', 'invalid'],
    ['s3://-bucket/x', 'invalid'],
    ['s3://bucket-/x', 'invalid'],
    ['s3://bu_cket/x', 'invalid'],
    ['S3://my-bucket/x', 'invalid'],
    ['my-bucket/x', 'invalid'],
    [`s3://${'a'.repeat(64)}`, 'invalid'],
    ['s3://my-bucket@eu_west/x', 'invalid'],
  ])('%j is refused as %s', (text, refusal) => {
    expect(homeTarget(text, discovered, 'eu-central-1')).toBe(refusal);
  });

  it('falls back to us-east-1 without any known region', () => {
    expect(homeTarget('s3://my-bucket', {}, null)).toMatchObject({ path: '/bucket?name=my-bucket&region=us-east-1' });
  });
});

describe('search box addresses', () => {
  it.each([
    ['s3://my-bucket@eu-west-1/photos/2024/img.jpeg', '/bucket?name=my-bucket&region=eu-west-1&prefix=photos%2F2024%2F', 's3://my-bucket@eu-west-1/photos/2024/'],
    ['s3://my-bucket/data', '/bucket?name=my-bucket&region=us-west-2&prefix=data%2F', 's3://my-bucket/data/'],
    ['S3://my-bucket/readme.md', '/bucket?name=my-bucket&region=us-west-2', 's3://my-bucket/'],
    ['s3://known-bucket', '/bucket?name=known-bucket&region=ap-southeast-1', 's3://known-bucket/'],
  ])('%s opens %s', (text, path, recent) => {
    expect(searchTarget(text, discovered, 'us-west-2')).toEqual({
      kind: 'bucket',
      path,
      bucket: expect.any(String),
      recent,
    });
  });

  it.each([
    ['invoice 2024', '/search?q=invoice%202024'],
    ['s3://ab', '/search?q=s3%3A%2F%2Fab'],
  ])('%s searches', (text, path) => {
    expect(searchTarget(text, discovered, null)).toEqual({ kind: 'search', path });
  });
});
