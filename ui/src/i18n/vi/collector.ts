// The collector screens: the source form, adding a server and the collector's settings.
export const collector: Record<string, string> = {
  'Add a server…': 'Thêm máy chủ…',
  'Pair a server first: install the collector over SSH, or enter the code it shows.':
    'Hãy ghép đôi một máy chủ trước: cài bộ thu thập qua SSH, hoặc nhập mã mà nó hiển thị.',
  'Read the disks again': 'Đọc lại các ổ đĩa',
  'Collector settings': 'Cài đặt bộ thu thập',
  'Reading the server’s disks…': 'Đang đọc các ổ đĩa của máy chủ…',
  'Disks to back up (each becomes one qcow2 image):': 'Ổ đĩa cần sao lưu (mỗi ổ thành một image qcow2):',
  'The collector found no disk.': 'Bộ thu thập không tìm thấy ổ đĩa nào.',
  'Room in the volume group for changes while volumes are read.': 'Chỗ trống trong volume group cho các thay đổi trong lúc đọc volume.',
  'Folders to leave out (one per line)': 'Thư mục bỏ qua (mỗi dòng một thư mục)',
  'Only for file systems copied file by file. They stay as empty folders in the image.':
    'Chỉ áp dụng cho hệ thống tệp được sao chép từng tệp. Chúng vẫn có trong image dưới dạng thư mục trống.',
  'Check the server': 'Kiểm tra máy chủ',
  'Ready: needs {size} of work space on the server': 'Sẵn sàng: cần {size} chỗ làm việc trên máy chủ',
  Ready: 'Sẵn sàng',
  'Each run: the collector on the server takes LVM snapshots or copies mounted file systems file by file, at the lowest priority so the server keeps working, and streams each disk over its own encrypted connection. K-EL Secure Data packs it here as a compressed, bootable qcow2 image and copies it to the destinations. Databases: back them up with a database plan.':
    'Mỗi lần chạy: bộ thu thập trên máy chủ chụp snapshot LVM hoặc sao chép từng tệp của các hệ thống tệp đang gắn, ở mức ưu tiên thấp nhất để máy chủ vẫn làm việc, và truyền mỗi ổ đĩa qua một kết nối mã hoá riêng. K-EL Secure Data đóng gói nó tại đây thành image qcow2 nén, khởi động được, rồi sao chép tới các đích. Cơ sở dữ liệu: hãy sao lưu bằng kế hoạch cơ sở dữ liệu.',
  'copied file by file': 'sao chép từng tệp',
  'LVM snapshot': 'snapshot LVM',
  'VSS snapshot': 'snapshot VSS',
  'read until two reads match': 'đọc đến khi hai lần đọc khớp nhau',
  'swap: header only': 'swap: chỉ phần đầu',
  'read as it is': 'đọc nguyên trạng',
  'not supported': 'không được hỗ trợ',
  '{used} used': 'đã dùng {used}',
  'whole disk': 'cả ổ đĩa',
  'no file system': 'không có hệ thống tệp',
  'Add a server with K-EL Secure Data Collector': 'Thêm máy chủ có K-EL Secure Data Collector',
  'Install over SSH (Linux)': 'Cài qua SSH (Linux)',
  'Pairing code': 'Mã ghép đôi',
  'K-EL Secure Data downloads the collector from its release site, copies it to the server over SSH, installs it as a service and trusts it at once; no code to type.':
    'K-EL Secure Data tải bộ thu thập từ trang phát hành, sao chép nó lên máy chủ qua SSH, cài thành dịch vụ và tin cậy nó ngay; không cần nhập mã.',
  'An SFTP connection whose account can use sudo, or root.': 'Một kết nối SFTP có tài khoản được dùng sudo, hoặc root.',
  'Collector port': 'Cổng của bộ thu thập',
  'Open this TCP port to this computer in the firewall or security group.':
    'Hãy mở cổng TCP này cho máy tính này trong tường lửa hoặc security group.',
  'The collector is installed once, so no lasting sudo rule is needed: K-EL Secure Data gives sudo the password saved in this connection, for this one command. Let the connection sign in with {user}’s password rather than a key, make sure {user} may use sudo (for example as a member of the sudo group), or sign in as root. Then install again.':
    'Bộ thu thập chỉ cài một lần, nên không cần quy tắc sudo lâu dài: K-EL Secure Data đưa cho sudo mật khẩu đã lưu trong kết nối này, chỉ cho lệnh này. Hãy để kết nối đăng nhập bằng mật khẩu của {user} thay vì khoá, đảm bảo {user} được dùng sudo (ví dụ là thành viên nhóm sudo), hoặc đăng nhập bằng root. Rồi cài lại.',
  'Install the collector on the server (as root or Administrator); it shows a pairing code, valid for 30 minutes. For a new code later: kel-data-collector pair.':
    'Hãy cài bộ thu thập trên máy chủ (bằng root hoặc Administrator); nó hiển thị một mã ghép đôi, có hiệu lực trong 30 phút. Để lấy mã mới sau này: kel-data-collector pair.',
  Linux: 'Linux',
  'Windows Server (PowerShell as Administrator)': 'Windows Server (PowerShell với quyền Administrator)',
  'Copy {what}': 'Sao chép {what}',
  'Command copied': 'Đã sao chép lệnh',
  'Copy the kel-data-collector program to the server and run: sudo ./kel-data-collector install':
    'Hãy sao chép chương trình kel-data-collector lên máy chủ và chạy: sudo ./kel-data-collector install',
  'Install and pair': 'Cài và ghép đôi',
  'Installing…': 'Đang cài…',
  Pair: 'Ghép đôi',
  'Pairing…': 'Đang ghép đôi…',
  'Downloading and installing the collector…': 'Đang tải và cài bộ thu thập…',
  'Installed on {host}, but K-EL Secure Data cannot reach it yet.': 'Đã cài trên {host}, nhưng K-EL Secure Data chưa kết nối được tới nó.',
  'Paired with {name}': 'Đã ghép đôi với {name}',
  '{count} disk(s)': '{count} ổ đĩa',
  port: 'cổng',
  'The collector’s certificate fingerprint (SHA-256)': 'Dấu vân tay chứng chỉ của bộ thu thập (SHA-256)',
  'Compare it with the fingerprint the collector shows on the server. If they differ, another machine answered: unpair this server at once.':
    'Hãy so sánh với dấu vân tay mà bộ thu thập hiển thị trên máy chủ. Nếu khác nhau, một máy khác đã trả lời: hãy huỷ ghép đôi máy chủ này ngay.',
  'Only this K-EL Secure Data can use the collector: it checks this computer’s certificate on every connection, and K-EL Secure Data checks the collector’s.':
    'Chỉ K-EL Secure Data này dùng được bộ thu thập: nó kiểm tra chứng chỉ của máy tính này ở mỗi kết nối, và K-EL Secure Data kiểm tra chứng chỉ của bộ thu thập.',
  'Use this server': 'Dùng máy chủ này',
  'Collector on {name}': 'Bộ thu thập trên {name}',
  'The collector moves to the new port at once; open it in the firewall first.':
    'Bộ thu thập chuyển sang cổng mới ngay; hãy mở cổng đó trong tường lửa trước.',
  'Listen on': 'Lắng nghe trên',
  '0.0.0.0 for every address, or one of the server’s addresses.': '0.0.0.0 cho mọi địa chỉ, hoặc một địa chỉ của máy chủ.',
  'CPU (% of one core)': 'CPU (% của một lõi)',
  'Memory (MB)': 'Bộ nhớ (MB)',
  'Keep free on the work disk (%)': 'Giữ trống trên ổ làm việc (%)',
  'Work folder on the server': 'Thư mục làm việc trên máy chủ',
  '{free} free. File systems copied file by file are built here, one at a time; choose a disk with room for the largest.':
    'Còn trống {free}. Các hệ thống tệp sao chép từng tệp được dựng ở đây, lần lượt từng cái; hãy chọn ổ đĩa đủ chỗ cho cái lớn nhất.',
  'The collector always runs at the lowest priority (idle CPU and disk), so the server’s own services come first.':
    'Bộ thu thập luôn chạy ở mức ưu tiên thấp nhất (CPU và ổ đĩa khi rảnh), nên các dịch vụ của máy chủ được ưu tiên.',
  'Used by {plans}: change those plans before unpairing.': 'Được dùng bởi {plans}: hãy sửa các kế hoạch đó trước khi huỷ ghép đôi.',
  Unpair: 'Huỷ ghép đôi',
  '{name} is no longer paired': 'Đã huỷ ghép đôi {name}',
  'Collector settings saved': 'Đã lưu cài đặt bộ thu thập',
};
