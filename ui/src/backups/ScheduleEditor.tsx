import { Box, MenuItem, TextField } from '@mui/material';
import { useT } from '../i18n';
import { clockText, monthNames, weekdays } from './labels';
import type { Schedule } from './types';

const INTERVALS = [15, 30, 60, 120, 180, 360, 720, 1440];
export const BANDWIDTHS = [0, 1024, 5120, 10240, 51200, 102400];

type Kind = Schedule['kind'];

/** The schedule of another kind, keeping the time of day (02:00 when there is none). */
export function switchSchedule(current: Schedule, kind: Kind): Schedule {
  const hour = 'hour' in current ? current.hour : 2;
  const minute = 'minute' in current ? current.minute : 0;
  switch (kind) {
    case 'manual':
      return { kind };
    case 'interval':
      return { kind, minutes: 60 };
    case 'daily':
      return { kind, hour, minute };
    case 'weekly':
      return { kind, weekday: 6, hour, minute };
    case 'monthly':
      return { kind, day: 1, hour, minute };
    case 'yearly':
      return { kind, month: 1, day: 1, hour, minute };
  }
}

export interface ScheduleEditorProps {
  schedule: Schedule;
  bandwidth: number;
  onSchedule: (schedule: Schedule) => void;
  onBandwidth: (kib: number) => void;
}

export function ScheduleEditor({ schedule, bandwidth, onSchedule, onBandwidth }: ScheduleEditorProps) {
  const t = useT();
  const intervalText = (m: number) =>
    m === 1440 ? t('24 hours') : m < 60 ? t('{count} minutes', { count: m }) : m === 60 ? t('1 hour') : t('{count} hours', { count: m / 60 });
  const days = Array.from({ length: 28 }, (_, i) => i + 1);
  return (
    <Box sx={{ display: 'grid', gap: 1.5, gridTemplateColumns: { xs: '1fr', sm: 'repeat(3, minmax(0, 1fr))' } }}>
      <TextField
        select
        size="small"
        label={t('Schedule')}
        value={schedule.kind}
        onChange={(e) => onSchedule(switchSchedule(schedule, e.target.value as Kind))}
      >
        <MenuItem value="manual">{t('Only when I run it')}</MenuItem>
        <MenuItem value="interval">{t('Repeat every…')}</MenuItem>
        <MenuItem value="daily">{t('Every day')}</MenuItem>
        <MenuItem value="weekly">{t('Every week')}</MenuItem>
        <MenuItem value="monthly">{t('Every month')}</MenuItem>
        <MenuItem value="yearly">{t('Every year')}</MenuItem>
      </TextField>
      {schedule.kind === 'interval' ? (
        <TextField
          select
          size="small"
          label={t('Every')}
          value={INTERVALS.includes(schedule.minutes) ? schedule.minutes : ''}
          onChange={(e) => onSchedule({ kind: 'interval', minutes: Number(e.target.value) })}
        >
          {INTERVALS.map((m) => (
            <MenuItem key={m} value={m}>
              {intervalText(m)}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {schedule.kind === 'weekly' ? (
        <TextField
          select
          size="small"
          label={t('Day')}
          value={schedule.weekday}
          onChange={(e) => onSchedule({ ...schedule, weekday: Number(e.target.value) })}
        >
          {weekdays().map((name, i) => (
            <MenuItem key={name} value={i}>
              {name}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {schedule.kind === 'yearly' ? (
        <TextField
          select
          size="small"
          label={t('Month')}
          value={schedule.month}
          onChange={(e) => onSchedule({ ...schedule, month: Number(e.target.value) })}
        >
          {monthNames().map((name, i) => (
            <MenuItem key={name} value={i + 1}>
              {name}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {schedule.kind === 'monthly' || schedule.kind === 'yearly' ? (
        <TextField
          select
          size="small"
          label={t('Day of the month')}
          value={schedule.day}
          onChange={(e) => onSchedule({ ...schedule, day: Number(e.target.value) })}
        >
          {days.map((d) => (
            <MenuItem key={d} value={d}>
              {d}
            </MenuItem>
          ))}
        </TextField>
      ) : null}
      {schedule.kind !== 'manual' && schedule.kind !== 'interval' ? (
        <TextField
          size="small"
          type="time"
          label={t('At')}
          value={clockText(schedule.hour, schedule.minute)}
          onChange={(e) => {
            const match = /^(\d{1,2}):(\d{2})/.exec(e.target.value);
            if (!match) return;
            const hour = Number(match[1]);
            const minute = Number(match[2]);
            if (hour > 23 || minute > 59) return;
            onSchedule({ ...schedule, hour, minute });
          }}
          slotProps={{ inputLabel: { shrink: true } }}
        />
      ) : null}
      <TextField
        select
        size="small"
        label={t('Bandwidth')}
        value={BANDWIDTHS.includes(bandwidth) ? bandwidth : 0}
        onChange={(e) => onBandwidth(Number(e.target.value))}
      >
        {BANDWIDTHS.map((kib) => (
          <MenuItem key={kib} value={kib}>
            {kib === 0 ? t('Unlimited') : `${kib / 1024} MB/s`}
          </MenuItem>
        ))}
      </TextField>
    </Box>
  );
}
