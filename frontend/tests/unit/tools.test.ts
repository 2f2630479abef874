import { describe, expect, test } from 'vitest';
import { filterEntries, sortByKey, typeOf, type AuthConfigEntry } from '../../src/rules/auth-config';
import { composeStatus, initialVariables, populateDefaults, variablesFromConfig } from '../../src/rules/compose';
import { seedTotals } from '../../src/rules/seed-report';
import { shellOutput } from '../../src/rules/shell';

describe('Populate Defaults', () => {
  test.each([
    ['ab12', 'AB1'],
    ['Zv', 'ZV'],
    ['  dem01 ', 'DEM'],
    ['', 'XXX'],
    ['   ', 'XXX'],
    [undefined, 'XXX'],
  ])('hospital code %j gives inventory and PPIN prefix %s', (code, prefix) => {
    const before: Record<string, string> = { ...initialVariables(), barcode_prefix_pathology: 'PAT', employee_prefix: 'E', barcode_prefix_sale: 'S', barcode_prefix_return: 'R', hospital_name: 'Ward 4' };
    if (code === undefined) delete before.hospital_code;
    else before.hospital_code = code;
    expect(populateDefaults(before)).toEqual({
      ...before,
      barcode_prefix_inventory: prefix,
      barcode_prefix_ppin: prefix,
      barcode_prefix_pathology: '',
      employee_prefix: 'EMP',
      barcode_prefix_sale: '2526S',
      barcode_prefix_return: '2526R',
    });
  });

  test('the settings fill code, address and password only', () => {
    const vars = variablesFromConfig(initialVariables(), { hospital_code: 'H1', server_ip: '10.0.0.5', mysql_password: 'p', hospital_name: 'x', mysql_port: 3306 });
    expect(vars).toMatchObject({ hospital_code: 'H1', server_ip: '10.0.0.5', mysql_password: 'p', hospital_name: '', employee_prefix: 'EMP', auth_tag: 'latest' });
    expect(variablesFromConfig(vars, null)).toEqual(vars);
  });
});

test.each([
  [3, 5, 0, 'Downloaded 3 fragments, assembled from 5 services'],
  [0, 5, 0, 'Assembled from 5 service fragments'],
  [0, 2, 4, 'Assembled from 2 service fragments | 4 env files downloaded'],
  [1, 0, 2, 'Downloaded 1 fragments, assembled from 0 services | 2 env files downloaded'],
])('compose status of %i fragments, %i modules, %i env files', (fragments, modules, env, text) =>
  expect(composeStatus(fragments, modules, env)).toBe(text),
);

describe('seed report sums', () => {
  const section = (name: string, created: number, skipped: number, errors: string[] = []) => ({ name, created, skipped, errors });
  test.each([
    ['no report', null, { created: 0, skipped: 0, errors: 0 }],
    ['no sections', { sections: [] }, { created: 0, skipped: 0, errors: 0 }],
    ['one section', { sections: [section('radiology', 40, 2)] }, { created: 40, skipped: 2, errors: 0 }],
    [
      'sections summed, errors counted',
      { sections: [section('ct', 10, 1, ['dup key']), section('mri', 5, 0), section('xray', 0, 7, ['a', 'b'])] },
      { created: 15, skipped: 8, errors: 3 },
    ],
  ])('%s', (_, report, totals) => expect(seedTotals(report)).toEqual(totals));
});

describe('auth config rows', () => {
  const row = (configKey: string, configValue: string | null, category: string | null, configType: string | null = null): AuthConfigEntry => ({
    id: null,
    configKey,
    configValue,
    configType,
    category,
    description: null,
  });
  const rows = [row('sms.enabled', 'true', 'shared', 'boolean'), row('app.name', 'Ward', null), row('Mail.host', null, 'MAIL')];

  test.each([
    ['', ['Mail.host', 'app.name', 'sms.enabled']],
    ['  ', ['Mail.host', 'app.name', 'sms.enabled']],
    ['mail', ['Mail.host']],
    ['WARD', ['app.name']],
    ['shared', ['sms.enabled']],
    ['boolean', []],
  ])('filter %j keeps %j', (query, keys) => expect(filterEntries(sortByKey(rows), query).map((r) => r.configKey)).toEqual(keys));

  test.each([
    ['boolean', 'BOOLEAN'],
    [null, 'STRING'],
    ['  ', 'STRING'],
    ['Json', 'JSON'],
  ])('type %j reads %s', (configType, shown) => expect(typeOf({ configType })).toBe(shown));
});

test.each([
  [{ stdout: '', stderr: '' }, 'No output'],
  [{ stdout: 'up 3 days\n', stderr: '' }, 'up 3 days\n'],
  [{ stdout: 'a', stderr: 'warn' }, 'a\nwarn'],
  [{ stdout: 'a\n', stderr: 'warn' }, 'a\nwarn'],
  [{ stdout: '', stderr: 'df: /x: denied' }, 'df: /x: denied'],
])('shell output of %j', (result, text) => expect(shellOutput(result)).toBe(text));
