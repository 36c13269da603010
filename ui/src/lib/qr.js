// The QR-code encoder, loaded on first use: a PNG data URL of a text, 320 px wide, a quiet zone
// of one module, error correction M, black on white.
import QRCode from 'qrcode';

export function qr_data_url(text) {
  return QRCode.toDataURL(text, {
    width: 320,
    margin: 1,
    errorCorrectionLevel: 'M',
    color: { dark: '#000000', light: '#ffffff' },
  });
}
