import { Box, Button, Card, CardContent, Stack, Typography } from '@mui/material';
import { useNavigate } from 'react-router-dom';
import { ProductMark } from '../components/ProductMark';
import { msg, useT } from '../i18n';
import { useProfileDialogStore } from '../stores/profileDialogStore';
import { useSecretsFile } from '../backups/useSecretsFile';
import { openGuide } from './navigation';

const CARDS = [
  { title: msg('Keychain secrets'), text: '' },
  { title: msg('Large transfers'), text: msg('Multipart upload and download with progress and cancel.') },
  { title: msg('Folder sync'), text: msg('Preview and push a local folder to a bucket prefix.') },
];

/** The invitation to connect a first profile, on the start screen and the home page. */
export function ConnectPrompt({ headingVariant }: { headingVariant: 'h4' | 'h6' }) {
  const t = useT();
  const navigate = useNavigate();
  const showProfiles = useProfileDialogStore((s) => s.show);
  const large = headingVariant === 'h4';
  return (
    <>
      <Typography variant={headingVariant} sx={{ mt: large ? 3 : 0, mb: 1, fontWeight: large ? 700 : 600 }}>
        {t('Connect to K-EL Object Storage')}
      </Typography>
      <Typography color="text.secondary" variant={large ? 'body1' : 'body2'} sx={{ mb: large ? 3 : 2 }}>
        {t('Add a profile with the access key and secret key issued by K-EL Cloud. Other S3-compatible services work too.')}
      </Typography>
      <Stack direction="row" spacing={large ? 2 : 1} justifyContent={large ? 'center' : 'flex-start'} sx={{ mb: large ? 5 : 3 }}>
        <Button variant="contained" onClick={showProfiles}>
          {t('Connect Account')}
        </Button>
        <Button variant="outlined" onClick={() => openGuide(navigate, 'connect')}>
          {t('Read the user guide')}
        </Button>
      </Stack>
    </>
  );
}

/** Shown instead of a page that needs a profile while none exists. */
export function EmptyStart() {
  const t = useT();
  const secretsFile = useSecretsFile();
  // The first card says where access keys really go: the keychain only where the back end said it takes them.
  const keptWhere =
    secretsFile === null
      ? t('Access keys stay in your OS keychain on this laptop.')
      : secretsFile === undefined
        ? t('Access keys stay on this computer.')
        : t('Access keys stay on this computer, in {file}, which only your user account can read.', { file: secretsFile });
  return (
    <Box sx={{ maxWidth: 760, mx: 'auto', py: 8, px: 3, textAlign: 'center' }}>
      <ProductMark height={30} />
      <ConnectPrompt headingVariant="h4" />
      <Stack direction={{ xs: 'column', sm: 'row' }} spacing={2}>
        {CARDS.map((card) => (
          <Card key={card.title} variant="outlined" sx={{ flex: 1, textAlign: 'left' }}>
            <CardContent>
              <Typography variant="subtitle1" sx={{ fontWeight: 600 }}>
                {t(card.title)}
              </Typography>
              <Typography variant="body2" color="text.secondary">
                {card.text ? t(card.text) : keptWhere}
              </Typography>
            </CardContent>
          </Card>
        ))}
      </Stack>
    </Box>
  );
}
