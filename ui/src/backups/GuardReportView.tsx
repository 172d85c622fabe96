import { Box, Table, TableBody, TableCell, TableRow, Typography } from '@mui/material';
import { localeTag, useLanguage, useT } from '../i18n';
import { formatSize } from '../lib/format';
import type { GuardReport } from './types';

/** The guard's reasons, its planned changes and sampled files. */
export function GuardReportView({ report }: { report: GuardReport }) {
  const t = useT();
  const locale = localeTag(useLanguage());
  const number = (n: number) => n.toLocaleString(locale);
  const rows: [string, string][] = [
    [t('Files at the source'), `${number(report.source_files)} (${formatSize(report.source_bytes)})`],
    [t('Files at the destination'), number(report.destination_files)],
    [t('Would be added'), number(report.new_files)],
    [t('Would be replaced'), number(report.updated_files)],
    [t('Would be deleted'), number(report.deleted_files)],
  ];
  return (
    <Box sx={{ my: 1 }}>
      {report.reasons.length ? (
        <Box component="ul" sx={{ pl: 3, my: 1 }}>
          {report.reasons.map((reason) => (
            <li key={reason}>
              <Typography variant="body2">{reason}</Typography>
            </li>
          ))}
        </Box>
      ) : null}
      <Table size="small" aria-label={t('Planned changes')}>
        <TableBody>
          {rows.map(([label, value]) => (
            <TableRow key={label}>
              <TableCell>{label}</TableCell>
              <TableCell align="right">{value}</TableCell>
            </TableRow>
          ))}
        </TableBody>
      </Table>
      {report.samples.length ? (
        <>
          <Typography variant="caption" color="text.secondary" sx={{ display: 'block', mt: 1 }}>
            {t('Examples')}
          </Typography>
          <Box
            component="pre"
            sx={{ maxHeight: 160, overflow: 'auto', fontSize: 12, m: 0, p: 1, bgcolor: 'action.hover', borderRadius: 1 }}
          >
            {report.samples.join('\n')}
          </Box>
        </>
      ) : null}
    </Box>
  );
}
