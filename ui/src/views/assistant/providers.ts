// The provider settings screen's logic: which fields each kind shows, the form the
// core receives (a key left empty is not sent, so the stored one stays), and the
// list with its save, test, delete, model and GitHub sign-in actions.
import type { AiProviderConfig, AiProviderConfigFormData, AiProviderType, Api, DeviceFlowStart, ProviderTestResult } from '../../client/api';
import { errorText } from '../../client/bridge';

export interface KindInfo {
  kind: AiProviderType;
  label: string;
  /// 'device': the key is the GitHub token the sign-in gives.
  key: 'required' | 'optional' | 'none' | 'device';
  baseUrl: boolean;
  headers: boolean;
}

export const PROVIDER_KINDS: KindInfo[] = [
  { kind: 'openai', label: 'OpenAI', key: 'required', baseUrl: true, headers: false },
  { kind: 'anthropic', label: 'Anthropic', key: 'required', baseUrl: true, headers: false },
  { kind: 'google_ai', label: 'Google AI', key: 'required', baseUrl: false, headers: false },
  { kind: 'openrouter', label: 'OpenRouter', key: 'required', baseUrl: false, headers: false },
  { kind: 'deepseek', label: 'DeepSeek', key: 'required', baseUrl: false, headers: false },
  { kind: 'github_copilot', label: 'GitHub Copilot', key: 'device', baseUrl: false, headers: false },
  { kind: 'ollama', label: 'Ollama', key: 'none', baseUrl: true, headers: false },
  { kind: 'custom', label: 'Custom (OpenAI-compatible)', key: 'optional', baseUrl: true, headers: true },
];

export function kindInfo(kind: AiProviderType): KindInfo {
  return PROVIDER_KINDS.find((k) => k.kind === kind) ?? PROVIDER_KINDS[0];
}

export interface ProviderForm {
  id?: string;
  kind: AiProviderType;
  displayName: string;
  /// Empty: keep the stored key.
  apiKey: string;
  baseUrl: string;
  defaultModel: string;
  /// One model name a line (or separated by commas).
  models: string;
  headers: Array<{ name: string; value: string }>;
}

export function emptyForm(kind: AiProviderType = 'openai'): ProviderForm {
  return { kind, displayName: '', apiKey: '', baseUrl: '', defaultModel: '', models: '', headers: [] };
}

export function formOf(config: AiProviderConfig): ProviderForm {
  return {
    id: config.id,
    kind: config.provider_type,
    displayName: config.display_name,
    apiKey: '',
    baseUrl: config.base_url,
    defaultModel: config.default_model,
    models: config.models.join('\n'),
    headers: Object.entries(config.custom_headers).map(([name, value]) => ({ name, value })),
  };
}

/// What the core receives for a form: only the fields the kind shows, the key only
/// when one was typed.
export function formData(form: ProviderForm): AiProviderConfigFormData {
  const info = kindInfo(form.kind);
  const data: AiProviderConfigFormData = { provider_type: form.kind };
  if (form.id) data.id = form.id;
  data.display_name = form.displayName.trim();
  const key = form.apiKey.trim();
  if (key && info.key !== 'none') data.api_key = key;
  if (info.baseUrl) data.base_url = form.baseUrl.trim();
  data.default_model = form.defaultModel.trim();
  data.models = form.models.split(/[\n,]/).map((m) => m.trim()).filter((m) => m !== '');
  if (info.headers) {
    const headers: Record<string, string> = {};
    for (const h of form.headers) if (h.name.trim()) headers[h.name.trim()] = h.value;
    data.custom_headers = headers;
  }
  return data;
}

export function configLabel(c: AiProviderConfig): string {
  return c.display_name || kindInfo(c.provider_type).label;
}

export function testText(r: ProviderTestResult): string {
  return r.success ? `Connected (${r.response_time_ms} ms)` : `Failed: ${r.error ?? 'no answer'}`;
}

export class ProviderSettingsModel {
  configs: AiProviderConfig[] = [];
  error = '';
  // Until the first list has come.
  loading = true;

  constructor(private readonly api: Api, private readonly changed: () => void) {}

  async load() {
    this.loading = true;
    this.changed();
    try {
      this.configs = await this.api.providerConfigs();
      this.error = '';
    } catch (e) {
      this.error = errorText(e);
    }
    this.loading = false;
    this.changed();
  }

  /// The saved configuration and its test's outcome (null when no test ran).
  async save(form: ProviderForm): Promise<{ ok: true; config: AiProviderConfig; test: ProviderTestResult | null } | { ok: false; error: string }> {
    try {
      const r = await this.api.saveProviderConfig(formData(form));
      await this.load();
      return { ok: true, config: r.config, test: r.test_result };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }

  async test(form: ProviderForm): Promise<string> {
    try {
      const r = await this.api.testProvider(formData(form));
      await this.load();
      return testText(r);
    } catch (e) {
      return `Failed: ${errorText(e)}`;
    }
  }

  async remove(id: string) {
    try {
      await this.api.deleteProviderConfig(id);
    } catch (e) {
      this.error = errorText(e);
    }
    await this.load();
  }

  async models(config: AiProviderConfig): Promise<string[] | string> {
    try {
      return await this.api.providerModels(config.provider_type, config.id);
    } catch (e) {
      return errorText(e);
    }
  }
}

/// The GitHub device sign-in: show the code, wait for the user's decision, hand
/// back the token (which the form then saves as the Copilot key).
export async function signInWithGitHub(api: Api, show: (start: DeviceFlowStart) => void): Promise<string> {
  const start = await api.copilotStartDeviceFlow();
  show(start);
  return api.copilotPoll(start.device_code, start.interval);
}
