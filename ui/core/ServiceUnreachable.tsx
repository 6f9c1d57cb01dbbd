// Where a page has nothing to show because the service did not answer at
// all, it says so instead of showing an empty place.
export const SERVICE_UNREACHABLE_TEXT = 'Не удалось связаться с сервером. Проверьте подключение к интернету.';

export function ServiceUnreachableNote() {
  return (
    <div className="service_unreachable" role="status">
      {SERVICE_UNREACHABLE_TEXT}
    </div>
  );
}
