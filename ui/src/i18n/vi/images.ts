// The server-image source forms of the plan editor.
export const images: Record<string, string> = {
  'Servers and virtual machines (packed as qcow2 images)': 'Máy chủ và máy ảo (đóng gói thành image qcow2)',
  'KVM / libvirt VMs': 'Máy ảo KVM / libvirt',
  'Over SSH to the KVM host': 'Qua SSH tới máy chủ KVM',
  'OpenStack instances': 'Máy chủ ảo OpenStack',
  'Instance snapshot → image': 'Snapshot instance → image',
  'Server with K-EL Secure Data Collector': 'Máy chủ có K-EL Secure Data Collector',
  'Linux, Windows Server · no downtime': 'Linux, Windows Server · không gián đoạn',
  'Linux server': 'Máy chủ Linux',
  'LVM volumes over SSH': 'Volume LVM qua SSH',
  'Virtual machines': 'Máy ảo',
  'List virtual machines': 'Liệt kê máy ảo',
  'Volumes (group/volume)': 'Volume (nhóm/volume)',
  'List volumes': 'Liệt kê volume',
  Instances: 'Instance',
  'List instances': 'Liệt kê instance',
  'Each run: a disk-only snapshot (file systems frozen when qemu-guest-agent runs), each disk packed as compressed qcow2 with qemu-img on the host, then the snapshot is merged back. The machine keeps running; its definition (domain.xml) goes along.':
    'Mỗi lần chạy: chụp snapshot chỉ ổ đĩa (hệ thống tệp được đóng băng khi qemu-guest-agent chạy), mỗi ổ đĩa được nén thành qcow2 bằng qemu-img trên máy chủ KVM, rồi snapshot được gộp lại. Máy ảo vẫn chạy; định nghĩa của nó (domain.xml) được sao lưu kèm.',
  'Each run: LVM snapshot, packed as compressed qcow2 (with qemu-img on the server, or here), then the snapshot is removed. The volume stays in use.':
    'Mỗi lần chạy: chụp snapshot LVM, nén thành qcow2 (bằng qemu-img trên máy chủ, hoặc tại đây), rồi xoá snapshot. Volume vẫn được dùng bình thường.',
  'Each run: snapshot of the instance, download (Ceph raw disks are packed as compressed qcow2), then the temporary image is deleted in OpenStack. Instances that boot from a volume are not supported yet.':
    'Mỗi lần chạy: chụp snapshot instance, tải về (ổ đĩa raw của Ceph được nén thành qcow2), rồi xoá image tạm trong OpenStack. Chưa hỗ trợ instance khởi động từ volume.',
  'This server has no LVM volume (its disks are plain partitions), so there is nothing to snapshot over SSH. Back up its databases with a database plan, or the whole virtual machine from its host or cloud.':
    'Máy chủ này không có volume LVM (ổ đĩa chỉ là các phân vùng thường), nên không có gì để chụp snapshot qua SSH. Hãy sao lưu cơ sở dữ liệu của nó bằng kế hoạch cơ sở dữ liệu, hoặc cả máy ảo từ máy chủ KVM hay đám mây của nó.',
  '{count} found; pick them above': 'Tìm thấy {count}; hãy chọn ở trên',
  'Identity (Keystone) address': 'Địa chỉ Identity (Keystone)',
  'Application credential ID': 'ID application credential',
  'Application credential secret': 'Secret của application credential',
  'Region (optional)': 'Region (không bắt buộc)',
  'KVM host (SSH)': 'Máy chủ KVM (SSH)',
  'Linux server (SSH)': 'Máy chủ Linux (SSH)',
  'An SFTP connection: its SSH sign-in runs the commands and reads the images.':
    'Một kết nối SFTP: thông tin đăng nhập SSH của nó được dùng để chạy lệnh và đọc image.',
  'Temporary folder on the server': 'Thư mục tạm trên máy chủ',
  'Needs room for the compressed images; emptied after each run.': 'Cần đủ chỗ cho các image đã nén; được dọn sau mỗi lần chạy.',
  'Snapshot space': 'Dung lượng snapshot',
  'Room for changes while the volume is read, such as 10G.': 'Chỗ cho các thay đổi trong lúc đọc volume, ví dụ 10G.',
  'Run the commands with sudo': 'Chạy lệnh bằng sudo',
  '{user} may not run these commands with sudo on this server yet.': '{user} chưa được chạy các lệnh này bằng sudo trên máy chủ này.',
  'Best, K-EL Secure Data gives sudo the password saved in this connection on each run: let the connection sign in with {user}’s password rather than a key, and make sure {user} may use sudo (for example as a member of the sudo group). Then list again.':
    'Tốt nhất, K-EL Secure Data đưa cho sudo mật khẩu đã lưu trong kết nối này ở mỗi lần chạy: hãy để kết nối đăng nhập bằng mật khẩu của {user} thay vì khoá, và bảo đảm {user} được dùng sudo (ví dụ là thành viên nhóm sudo). Rồi liệt kê lại.',
  'Or let {user} run these programs with sudo without a password. They can change any file on the server, so this is the same as giving {user} root. Only if you accept that, become root there (su - with the root password) and run this once:':
    'Hoặc cho {user} chạy các chương trình này bằng sudo mà không cần mật khẩu. Chúng có thể thay đổi mọi tệp trên máy chủ, nên việc này tương đương với trao quyền root cho {user}. Chỉ khi bạn chấp nhận điều đó, hãy chuyển sang root ở đó (su - với mật khẩu root) và chạy một lần:',
  'Commands to run on the server': 'Các lệnh cần chạy trên máy chủ',
  'Copy commands': 'Sao chép lệnh',
  'Commands copied': 'Đã sao chép lệnh',
};
