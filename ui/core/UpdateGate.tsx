import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useAnnounce, useWindowTitle } from './a11y';
import { Icon } from './icons';
import { LOGO_ALT } from './LoginScreen';
import { Spinner } from './Spinner';
import { checkForUpdate, downloadAndInstall, relaunch, type DownloadEvent } from './updater';
import './login.css';
import './update.css';

export const STEP_FOUND = 'Найдено обновление';
export const STEP_DOWNLOADING = 'Загрузка обновления';
export const STEP_DOWNLOADED = 'Обновление загружено';
export const STEP_INSTALLING = 'Установка обновления';

// Looks for an update once per start of the UI. Until one is found the
// children show; once found, the update screen replaces them for good: a
// failed install stays on its last step until the next start.
export function UpdateGate({ children }: { children?: ReactNode }) {
  const [shown, setShown] = useState(false);
  const [current, setCurrent] = useState('');
  const [done, setDone] = useState<string[]>([]);
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    void (async () => {
      let update;
      try {
        update = await checkForUpdate();
      } catch (e) {
        console.log('ch', e);
        return;
      }
      if (!update.available || update.rid == null) {
        setShown(false);
        return;
      }
      setShown(true);
      setCurrent(STEP_FOUND);
      console.log(`found update ${update.version} from ${update.date} with notes ${update.body}`);
      const onEvent = (e: DownloadEvent) => {
        switch (e.event) {
          case 'Started':
            setDone((d) => [...d, STEP_FOUND]);
            setCurrent(STEP_DOWNLOADING);
            console.log(`started downloading ${e.data.contentLength} bytes`);
            break;
          case 'Progress':
            setDone((d) => [...d.filter((s) => s !== STEP_DOWNLOADING), STEP_DOWNLOADING]);
            setCurrent(STEP_DOWNLOADED);
            break;
          case 'Finished':
            setDone((d) => [...d, STEP_DOWNLOADED]);
            setCurrent(STEP_INSTALLING);
            break;
        }
      };
      try {
        await downloadAndInstall(update.rid, onEvent);
      } catch (e) {
        console.log(e);
        return;
      }
      await relaunch();
    })();
  }, []);

  if (!shown) return <>{children}</>;
  return <UpdateScreen current={current} done={done} />;
}

function UpdateScreen({ current, done }: { current: string; done: string[] }) {
  useWindowTitle('Обновление');
  // Each new step is read out; the list below keeps the finished ones.
  useAnnounce(current && `${current}...`);
  return (
    <main className="auth_container">
      <h1 className="visually-hidden">Обновление приложения</h1>
      <img className="logo" src="/logo.svg" alt={LOGO_ALT} />
      <div className="update_container_2">
        <div className="update_container_3">
          <Spinner />
          <span>{current}...</span>
        </div>
        {done.map((step, i) => (
          <div className="update_container_3" key={i}>
            <Icon name="check" style={{ marginRight: 5 }} />
            <span>{step}</span>
          </div>
        ))}
      </div>
    </main>
  );
}
