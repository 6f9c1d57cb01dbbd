// The transport of the UI's HTTP clients: fetch, with the body read as a
// stream under a running count. axios's browser adapters cannot be trusted
// with the bounds: XHR ignores maxContentLength, and the fetch adapter falls
// back to reading the whole body where it cannot probe for streams.
import axios, { AxiosError, AxiosHeaders, type AxiosAdapter, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';

const sizeError = (limit: number, config: InternalAxiosRequestConfig, request: Request) =>
  new AxiosError(`maxContentLength size of ${limit} exceeded`, AxiosError.ERR_BAD_RESPONSE, config, request);

// The body, up to `limit` bytes; one byte more stops the download. Each step
// also ends when `stopped` does: not every fetch drops a pending read when
// its signal fires.
async function readCapped(
  response: Response,
  limit: number,
  tooLarge: () => Error,
  stop: () => void,
  stopped: Promise<never>,
  progress?: (loaded: number, bytes: number, total: number | undefined) => void,
): Promise<Uint8Array<ArrayBuffer>> {
  const declared = Number(response.headers.get('Content-Length') ?? NaN);
  if (Number.isFinite(declared) && declared > limit) {
    stop();
    throw tooLarge();
  }
  if (!response.body) return new Uint8Array(await Promise.race([response.arrayBuffer(), stopped]));
  const reader = response.body.getReader();
  void stopped.catch(() => reader.cancel().catch(() => {}));
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await Promise.race([reader.read(), stopped]);
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      stop();
      void reader.cancel().catch(() => {});
      throw tooLarge();
    }
    chunks.push(value);
    progress?.(total, value.byteLength, Number.isFinite(declared) ? declared : undefined);
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return bytes;
}

function bodyData(bytes: Uint8Array<ArrayBuffer>, config: InternalAxiosRequestConfig, type: string | null): unknown {
  if (config.responseType === 'arraybuffer') return bytes.buffer;
  if (config.responseType === 'blob') return new Blob([bytes], type ? { type } : undefined);
  // Text, as XHR gives it; the response step parses JSON.
  return new TextDecoder().decode(bytes);
}

const WITHOUT_BODY = new Set(['GET', 'HEAD']);

export const boundedFetch: AxiosAdapter = async (config) => {
  const method = (config.method ?? 'get').toUpperCase();
  const headers = AxiosHeaders.from(config.headers);
  // The browser writes the multipart type with its boundary.
  if (config.data instanceof FormData) headers.delete('Content-Type');
  const stop = new AbortController();
  const timeoutMs = config.timeout ?? 0;
  const maxBytes = config.maxContentLength ?? -1;
  const request = new Request(axios.getUri(config), {
    method,
    headers: headers.toJSON(true) as Record<string, string>,
    body: WITHOUT_BODY.has(method) ? undefined : (config.data as BodyInit | undefined),
    credentials: config.withCredentials ? 'include' : 'same-origin',
    signal: stop.signal,
  });

  let failure: AxiosError | undefined;
  let reject: (error: AxiosError) => void = () => {};
  const stopped = new Promise<never>((_, fail) => (reject = fail));
  stopped.catch(() => {});
  const end = (error: AxiosError) => {
    failure ??= error;
    stop.abort();
    reject(failure);
  };
  const callerSignal = config.signal as AbortSignal | undefined;
  const onCallerAbort = () => end(new axios.CanceledError(undefined, config, request));
  if (callerSignal?.aborted) onCallerAbort();
  callerSignal?.addEventListener?.('abort', onCallerAbort, { once: true });
  // The limit covers the whole exchange, a stalled body included.
  const timer =
    timeoutMs > 0
      ? setTimeout(() => end(new AxiosError(`timeout of ${timeoutMs}ms exceeded`, AxiosError.ETIMEDOUT, config, request)), timeoutMs)
      : undefined;

  try {
    if (failure) throw failure;
    const answer = await Promise.race([fetch(request), stopped]);
    const bytes = await readCapped(
      answer,
      maxBytes >= 0 ? maxBytes : Infinity,
      () => sizeError(maxBytes, config, request),
      () => stop.abort(),
      stopped,
      config.onDownloadProgress &&
        ((loaded, bytes, total) =>
          config.onDownloadProgress?.({ loaded, bytes, total, progress: total ? loaded / total : undefined, download: true, lengthComputable: total !== undefined })),
    );
    const response: AxiosResponse = {
      data: bodyData(bytes, config, answer.headers.get('Content-Type')),
      status: answer.status,
      statusText: answer.statusText,
      headers: AxiosHeaders.from(Object.fromEntries(answer.headers.entries())),
      config,
      request,
    };
    const valid = config.validateStatus;
    if (!valid || valid(answer.status)) return response;
    const code = [AxiosError.ERR_BAD_REQUEST, AxiosError.ERR_BAD_RESPONSE][Math.floor(answer.status / 100) - 4];
    throw new AxiosError(`Request failed with status code ${answer.status}`, code, config, request, response);
  } catch (error) {
    // A stop of ours surfaces from fetch as an abort; report why it stopped.
    if (failure) throw failure;
    if (error instanceof AxiosError) throw error;
    throw new AxiosError('Network Error', AxiosError.ERR_NETWORK, config, request);
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener?.('abort', onCallerAbort);
  }
};
