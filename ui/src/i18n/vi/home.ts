// The home page: welcome, direct access and the feature overview.
export const home: Record<string, string> = {
  'Store, share and back up your data in object storage': 'Lưu trữ, chia sẻ và sao lưu dữ liệu của bạn trên object storage',
  'One app for your files on K-EL Object Storage or another S3-compatible service, and for scheduled, verified backups that follow the 3-2-1 rule.':
    'Một ứng dụng cho các tệp của bạn trên K-EL Object Storage hoặc một dịch vụ tương thích S3 khác, và cho các bản sao lưu theo lịch, có kiểm chứng, tuân theo quy tắc 3-2-1.',
  'Direct access': 'Truy cập trực tiếp',
  'Bucket or folder address': 'Địa chỉ bucket hoặc thư mục',
  'List All Buckets': 'Liệt kê tất cả bucket',
  'Recent paths': 'Đường dẫn gần đây',
  'Enter S3 URI': 'Nhập URI S3',
  'Please enter a valid S3 URI.': 'Vui lòng nhập một URI S3 hợp lệ.',
  'Invalid S3 URI': 'URI S3 không hợp lệ',
  'Path must start with s3://bucket-name/': 'Đường dẫn phải bắt đầu bằng s3://ten-bucket/',
  'Backups to a folder, a USB drive or a server need no account.':
    'Sao lưu vào thư mục, ổ USB hoặc máy chủ không cần tài khoản.',
  'Create a backup plan': 'Tạo kế hoạch sao lưu',
  'Backup rule': 'Quy tắc sao lưu',
  '3-2-1 backup, built in': 'Sao lưu 3-2-1, có sẵn',
  'Every run is checked for ransomware before it writes and verified after. Missed runs catch up, and a folder can be restored as it was at an earlier time.':
    'Mỗi lần chạy đều được kiểm tra mã độc tống tiền trước khi ghi và được kiểm chứng sau đó. Các lần chạy bị lỡ sẽ được chạy bù, và một thư mục có thể được khôi phục như ở một thời điểm trước đó.',
  'copies of your data': 'bản sao dữ liệu của bạn',
  'The original, a backup in object storage, and a second copy somewhere else.':
    'Bản gốc, một bản sao lưu trên object storage, và một bản sao thứ hai ở nơi khác.',
  'A backup job to object storage, plus a job that copies it on': 'Một tác vụ sao lưu lên object storage, cộng một tác vụ sao chép tiếp bản đó',
  'kinds of storage': 'loại phương tiện lưu trữ',
  'Different media, so a single failure cannot take every copy.': 'Phương tiện khác nhau, để một sự cố không thể làm mất mọi bản sao.',
  'Folders, USB, NAS · SFTP, SMB, WebDAV, FTPS · OneDrive, Google Drive':
    'Thư mục, USB, NAS · SFTP, SMB, WebDAV, FTPS · OneDrive, Google Drive',
  'copy off-site': 'bản sao ở nơi khác',
  'Object storage keeps a copy away from your office. Versioning and Object Lock on the bucket guard it.':
    'Object storage giữ một bản sao ở xa văn phòng của bạn. Versioning và Object Lock trên bucket bảo vệ bản sao đó.',
  'K-EL Object Storage or another S3-compatible service': 'K-EL Object Storage hoặc một dịch vụ tương thích S3 khác',
  'In the app': 'Trong ứng dụng',
  'Everything K-EL Secure Data does': 'Mọi việc K-EL Secure Data làm được',
  'Browse and find': 'Duyệt và tìm',
  'Buckets and folders, search in a folder or across everything below it, favourites and recent places.':
    'Bucket và thư mục, tìm trong một thư mục hoặc trong mọi thứ bên dưới nó, mục yêu thích và nơi đã mở gần đây.',
  'Open Favorites': 'Mở Yêu thích',
  'Upload and download': 'Tải lên và tải xuống',
  'Files, whole folders and web links. Large files go up in parts, resume after a restart and never overwrite a file on the bucket unless you confirm it.':
    'Tệp, cả thư mục và liên kết web. Tệp lớn được tải lên theo từng phần, tiếp tục sau khi khởi động lại và không bao giờ ghi đè tệp trên bucket trừ khi bạn xác nhận.',
  'Open Uploads': 'Mở Tải lên',
  'Right-click upload': 'Tải lên bằng chuột phải',
  'Upload from the right-click menu of GNOME Files or Dolphin, without opening the app.':
    'Tải lên từ menu chuột phải của GNOME Files hoặc Dolphin mà không cần mở ứng dụng.',
  'Preview and edit': 'Xem trước và chỉnh sửa',
  'Images, video, audio, PDF and text open in the app. Text files can be edited, and a change by someone else is never overwritten.':
    'Ảnh, video, âm thanh, PDF và văn bản mở ngay trong ứng dụng. Tệp văn bản có thể chỉnh sửa, và thay đổi của người khác không bao giờ bị ghi đè.',
  'Share and control': 'Chia sẻ và kiểm soát',
  'Links that expire, public URLs, permissions, metadata and version history.':
    'Liên kết có hạn dùng, URL công khai, quyền, metadata và lịch sử phiên bản.',
  'Copy between profiles': 'Sao chép giữa các hồ sơ',
  'Copy files and folders from one profile to another. Files already at the destination are left alone.':
    'Sao chép tệp và thư mục từ hồ sơ này sang hồ sơ khác. Tệp đã có ở đích được giữ nguyên.',
  'Sync and backup': 'Đồng bộ và sao lưu',
  'Scheduled, one-way jobs between object storage and folders, USB drives, NAS, SFTP, SMB, WebDAV, FTPS, OneDrive, SharePoint and Google Drive.':
    'Các tác vụ một chiều theo lịch giữa object storage và thư mục, ổ USB, NAS, SFTP, SMB, WebDAV, FTPS, OneDrive, SharePoint và Google Drive.',
  'Open Backup': 'Mở Sao lưu',
  'No Profile Selected': 'Chưa chọn hồ sơ',
  'Select an existing profile from the top bar or create a new one to start browsing your S3 buckets.':
    'Chọn một hồ sơ có sẵn trên thanh trên cùng hoặc tạo hồ sơ mới để bắt đầu duyệt các bucket S3 của bạn.',
};
