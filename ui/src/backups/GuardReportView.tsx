import { Box, Table, TableBody, TableCell, TableRow, Typography } from '@mui/material';
import { useT } from '../i18n';
import { formatCount as number, runSize, withCounts } from './labels';
import type { GuardReport } from './types';

/** The guard's reasons, its planned changes and sampled files. */
export function GuardReportView({ report }: { report: GuardReport }) {
  const t = useT();
  const unshown = report.new_files + report.updated_files + report.deleted_files - report.samples.length;
  const rows: [string, string][] = [
    [t('Files at the source'), `${number(report.source_files)} (${runSize(report.source_bytes)})`],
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
              <Typography variant="body2">{withCounts(reason)}</Typography>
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
          {unshown > 0 ? (
            <Typography variant="caption" color="text.secondary">
              {t('and {count} more', { count: number(unshown) })}
            </Typography>
          ) : null}
        </>
      ) : null}
    </Box>
  );
}
