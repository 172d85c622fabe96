// Records exchanged with the back end, in its snake_case keys.

export interface PublicUrls {
  base_url: string;
  include_bucket: boolean;
  bucket_overrides: Record<string, string>;
}

export type CredentialType =
  | { type: 'Environment' }
  | { type: 'SharedConfig'; profile_name: string | null }
  | { type: 'Manual'; access_key_id: string; secret_access_key?: string }
  | { type: 'CustomEndpoint'; endpoint_url: string; access_key_id: string; secret_access_key?: string };

export interface Profile {
  public_urls?: PublicUrls;
  id: string;
  secret_ref?: string | null;
  name: string;
  credential_type: CredentialType;
  region: string | null;
  path_style?: boolean | null;
  is_default: boolean;
  created_at?: string | null;
  updated_at?: string | null;
}

export interface EndpointPolicy {
  kel_endpoints: string[];
  default_endpoint: string;
  custom_endpoints: boolean;
  aws_profiles: boolean;
}

export interface EnvironmentCheck {
  has_access_key: boolean;
  has_secret_key: boolean;
  has_session_token: boolean;
  region: string | null;
}

export interface DiscoveredProfile {
  name: string;
  region: string | null;
  is_sso: boolean;
}

export interface TestConnectionResult {
  success: boolean;
  message: string;
  region: string | null;
  bucket_count: number | null;
}

export interface BucketInfo {
  name: string;
  region: string | null;
  creation_date: string | null;
  object_count?: number | null;
  total_size?: number | null;
  total_size_formatted?: string | null;
}

export type TransferStatus =
  | 'Pending'
  | 'InProgress'
  | 'Completed'
  | 'Cancelled'
  | 'Paused'
  | { Failed: string };

export interface TransferJob {
  id: string;
  profile_id?: string;
  bucket?: string;
  bucket_region?: string;
  key?: string;
  transfer_type: 'Upload' | 'Download';
  status: TransferStatus;
  total_bytes?: number;
  processed_bytes?: number;
  bytes_per_second?: number;
  phase?: string | null;
  created_at?: string | number | null;
  finished_at?: string | number | null;
  url_import?: unknown;
  is_group_root?: boolean;
  [field: string]: unknown;
}

export interface TransferEvent {
  job_id: string;
  phase?: string | null;
  processed_bytes?: number;
  total_bytes?: number;
  bytes_per_second?: number;
  status: TransferStatus;
  finished_at?: string | number | null;
}
